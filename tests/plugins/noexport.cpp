// A shared library in the plug-in folder without the plug-in entry point.
extern "C" __attribute__((visibility("default"))) int lkspNotAPlugin() { return 1; }
