// Empty: the target that builds the test programs' precompiled header
// (tests/CMakeLists.txt) needs a source of its own.
