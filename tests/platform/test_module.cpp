// A loadable library for the dynamic-library tests.

extern "C" int zelvo_test_answer() { return 42; }
