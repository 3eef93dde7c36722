// AddressSanitizer defaults for binaries that load ONNX Runtime.
//
// The runtime keeps a few blocks that LeakSanitizer cannot see as reachable: one made by CreateEnv,
// and blocks of its static initialisers, which lose their last reference when the library is
// unloaded. Their stacks pass through our initialisation, which the suppression names; the
// runtime is built without frame pointers, so only the slow unwinder reaches that frame. Every
// other leak, including one of a session, options object or tensor, is still reported.
extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:ruva::birdnet::ort::Init\n";
}

}  // extern "C"
