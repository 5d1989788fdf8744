/* Loads the plugin and prints the runtime version it reports. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
    void* plugin;
    const char* (*version)(void);
    if (argc < 2 || !(plugin = dlopen(argv[1], RTLD_NOW))) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    *(void**)&version = dlsym(plugin, "plugin_runtime_version");
    if (!version) return 1;
    printf("%s\n", version());
    return 0;
}
