// pyhost: hands its command line to the Python runtime and returns the
// runtime's exit status. Argument errors, start-up errors and uncaught
// exceptions are the runtime's to report; nothing is done before or after.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
