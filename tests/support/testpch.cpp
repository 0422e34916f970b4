// Holds the test programs' shared precompiled header (see tests/CMakeLists.txt); it has no code of its own.
