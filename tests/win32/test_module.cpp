// A loadable library for the dynamic-library tests.

extern "C" __declspec(dllexport) int zelvo_test_answer() { return 42; }
