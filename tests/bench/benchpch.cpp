// Holds the benchmark programs' shared precompiled header (see tests/CMakeLists.txt); it has no code of its own.
