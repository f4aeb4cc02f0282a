// Linked into tests and benchmarks only, which live outside the bundle: names this build's
// supervisor program (see supervisorProgram() in core/process_runner.cpp).

extern "C" const char* nbBuildSupervisorProgram() {
    return NB_BUILD_SUPERVISOR;
}
