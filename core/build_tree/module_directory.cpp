// Linked into test and benchmark programs only: they live outside any bundle, so the module
// loader looks for modules in this build's bundle once the lib folder beside them has none.

extern "C" const char* nimbrel_build_module_directory() {
    return NB_BUILD_MODULE_DIR;
}
