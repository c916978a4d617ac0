// Owning handles for GLib, GTK and WebKitGTK objects: each reference the shell holds is
// released by exactly one destructor. Main thread, like the objects themselves.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace twvpn_desktop::platform {

// One reference to a GObject.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static GObjectRef adopt(T* object) { return GObjectRef(object); }
  // Adds a reference of its own; a floating reference is sunk into it.
  static GObjectRef share(T* object) {
    if (object) g_object_ref_sink(object);
    return GObjectRef(object);
  }

  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Anything else GLib hands out with its own free function (strings, boxed types, errors).
template <auto Free>
struct GFreeWith {
  template <class T>
  void operator()(T* pointer) const {
    if (pointer) Free(pointer);
  }
};
template <class T, auto Free>
using GOwned = std::unique_ptr<T, GFreeWith<Free>>;

// A timeout on the default main context, removed when it is replaced or goes out of scope.
// Its callback returns G_SOURCE_REMOVE after calling fired(), which forgets the source.
class TimeoutSource {
 public:
  TimeoutSource() = default;
  TimeoutSource(const TimeoutSource&) = delete;
  TimeoutSource& operator=(const TimeoutSource&) = delete;
  ~TimeoutSource() { cancel(); }

  void start(guint milliseconds, GSourceFunc callback, gpointer data) {
    cancel();
    id_ = g_timeout_add(milliseconds, callback, data);
  }
  void cancel() {
    if (const guint id = std::exchange(id_, 0)) g_source_remove(id);
  }
  void fired() { id_ = 0; }
  explicit operator bool() const { return id_ != 0; }

 private:
  guint id_ = 0;
};

using GText = GOwned<char, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;

}  // namespace twvpn_desktop::platform
