// A plug-in library whose entry point gives no object: the host must not use it.
class FileRescuePluginInterface;

extern "C" __attribute__((visibility("default"))) FileRescuePluginInterface* getPluginInstance() { return nullptr; }
