# Fails the build when the .COM program COM is over LIMIT bytes.
file(SIZE "${COM}" size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "${COM} is ${size} bytes, over ${LIMIT}")
endif()
message(STATUS "${COM}: ${size} bytes")
