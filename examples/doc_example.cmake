# Fails unless DOC contains EXAMPLE's text as a ```cpp block.
file(READ "${DOC}" doc)
file(READ "${EXAMPLE}" example)
string(FIND "${doc}" "```cpp\n${example}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DOC} does not show ${EXAMPLE} as it is; copy the file into its "
                      "\"The worker loop\" section")
endif()
