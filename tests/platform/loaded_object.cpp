// A library that the test loads and unloads while pages are given back: a table that the
// loader relocates, and a count that it writes.
namespace {
const int kOne = 1;
const int kTwo = 2;
const int* const kParts[] = {&kOne, &kTwo};
int calls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) int twvpn_loaded_object_sum() {
  ++calls;
  return *kParts[0] + *kParts[1] + calls;
}
