// Opens the platform library given as argv[1] with dlopen(), as a plugin would that was not
// linked with it, and writes a parcel on this thread and on one started afterwards: the
// library's thread-locals use the initial-exec model, which a library opened late can use only
// while they fit in the room the loader keeps for that. Exits 0 when all of it worked.
#include <android/binder_parcel.h>
#include <dlfcn.h>

#include <cstdio>
#include <thread>

namespace {

struct Parcels {
  decltype(&AParcel_create) create = nullptr;
  decltype(&AParcel_writeInt32) write_int32 = nullptr;
  decltype(&AParcel_getDataSize) data_size = nullptr;
  decltype(&AParcel_delete) destroy = nullptr;
};

template <typename F>
bool find(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, name));
  if (*function == nullptr) std::fprintf(stderr, "no %s: %s\n", name, dlerror());
  return *function != nullptr;
}

// A parcel made, written and dropped: storage from the thread's shelf, a thread-local.
bool writeOne(const Parcels& p) {
  AParcel* parcel = p.create();
  if (parcel == nullptr) return false;
  const bool good = p.write_int32(parcel, 7) == STATUS_OK && p.data_size(parcel) == 4;
  p.destroy(parcel);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  Parcels p;
  if (!find(library, "AParcel_create", &p.create) ||
      !find(library, "AParcel_writeInt32", &p.write_int32) ||
      !find(library, "AParcel_getDataSize", &p.data_size) ||
      !find(library, "AParcel_delete", &p.destroy)) {
    return 1;
  }
  bool later_thread = false;
  std::thread([&] { later_thread = writeOne(p); }).join();
  if (!writeOne(p) || !later_thread) {
    std::fprintf(stderr, "a parcel could not be written\n");
    return 1;
  }
  return 0;
}
