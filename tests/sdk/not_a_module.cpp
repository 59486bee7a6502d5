// A shared library that is not an SDK module: it has none of the loader's exports.
extern "C" __attribute__((visibility("default"))) int not_a_module_marker() { return 1; }
