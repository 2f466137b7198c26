// The extension under the kolvex package: the public C entries, called with
// the GIL released, reading Python buffers in place. Arguments are checked
// and errors named by the Python layer (kolvex/__init__.py); this file maps
// statuses to its exception classes.

#include <kolvex/kolvex.h>
#include <kolvex/kolvexpng.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace py = pybind11;

namespace {

// A buffer exported by any object that offers one (bytes, bytearray,
// memoryview, mmap, array, numpy), held for the duration of a call: the
// export keeps a bytearray from resizing and an mmap from closing meanwhile.
class Input {
 public:
  explicit Input(py::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~Input() { PyBuffer_Release(&view_); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// The library's buffer, released when done with.
struct Output {
  unsigned char* data = nullptr;
  size_t size = 0;
  ~Output() { kolvex_free(data); }
  py::bytes Take() {
    py::bytes result(reinterpret_cast<const char*>(data), size);
    kolvex_free(data);
    data = nullptr;
    size = 0;
    return result;
  }
};

// Waits for an object's turn without holding the GIL, which the thread
// whose turn it is may need.
std::unique_lock<std::mutex> Turn(std::mutex& busy) {
  std::unique_lock<std::mutex> lock(busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release released;
    lock.lock();
  }
  return lock;
}

[[noreturn]] void Raise(const char* name, const std::string& message) {
  py::object type = py::module_::import("kolvex._errors").attr(name);
  PyErr_SetObject(type.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

// Turns a failed status into the package's exception.
[[noreturn]] void RaiseStatus(kolvex_status status) {
  const std::string text = kolvex_status_text(status);
  switch (status) {
    case KOLVEX_OUT_OF_MEMORY:
      PyErr_SetString(PyExc_MemoryError, text.c_str());
      throw py::error_already_set();
    case KOLVEX_INVALID_ARGUMENT:
      PyErr_SetString(PyExc_ValueError, text.c_str());
      throw py::error_already_set();
    case KOLVEX_PNG_DECODE_ERROR: {
      py::object type = py::module_::import("kolvex._errors").attr("PngDecodeError");
      PyErr_SetObject(type.ptr(), py::make_tuple(text, py::none()).ptr());
      throw py::error_already_set();
    }
    case KOLVEX_PNG_UNSUPPORTED:
      Raise("PngUnsupportedError", text);
    case KOLVEX_PNG_VERIFY_FAILED:
      Raise("VerificationError", text);
    default:
      Raise("Error", text);
  }
}

// Runs one library call without the GIL. On the main thread the call runs
// on a thread of its own while this one wakes every tenth of a second to
// let Python's signal handlers run, since only the main thread can: a
// KeyboardInterrupt (or any exception they raise) is kept and rethrown once
// the call has returned.
class Call {
 public:
  explicit Call(py::object progress) : progress_(std::move(progress)) {}

  // The library's progress callback: user is the Call. Any thread may call
  // it; a true answer or an exception from the callable cancels the call.
  static int Progress(void* user, size_t done, size_t total) {
    Call* call = static_cast<Call*>(user);
    if (call->cancel_.load()) return 1;
    if (call->progress_.is_none()) return 0;
    py::gil_scoped_acquire held;
    if (call->cancel_.load()) return 1;
    try {
      if (py::bool_(call->progress_(done, total))) {
        call->asked_.store(true);
        call->cancel_.store(true);
      }
    } catch (py::error_already_set& error) {
      if (!call->pending_) call->pending_.emplace(std::move(error));
      call->cancel_.store(true);
    }
    return call->cancel_.load() ? 1 : 0;
  }

  template <typename Work>
  kolvex_status Run(Work work) {
    if (!OnMainThread()) {
      py::gil_scoped_release released;
      return work();
    }
    kolvex_status status = KOLVEX_OK;
    bool done = false;
    std::mutex mutex;
    std::condition_variable finished;
    std::thread worker;
    {
      py::gil_scoped_release released;
      worker = std::thread([&] {
        const kolvex_status s = work();
        std::lock_guard<std::mutex> lock(mutex);
        status = s;
        done = true;
        finished.notify_one();
      });
      std::unique_lock<std::mutex> lock(mutex);
      while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
        lock.unlock();
        {
          py::gil_scoped_acquire held;
          if (!pending_ && PyErr_CheckSignals() != 0) {
            pending_.emplace();
            cancel_.store(true);
          }
        }
        lock.lock();
      }
    }
    worker.join();
    return status;
  }

  // Rethrows what a signal handler raised during the call.
  void Rethrow() {
    if (pending_) {
      py::error_already_set error = std::move(*pending_);
      pending_.reset();
      error.restore();
      throw py::error_already_set();
    }
  }

 private:
  static bool OnMainThread() {
    return PyThread_get_thread_ident() == py::module_::import("threading")
                                              .attr("main_thread")()
                                              .attr("ident")
                                              .cast<unsigned long>();
  }

  py::object progress_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> asked_{false};  // the callable asked to stop
  std::optional<py::error_already_set> pending_;
};

struct CompressSettings {
  int iterations = 15;
  bool best = false;
  int threads = 0;
  bool block_splitting = true;
  int max_blocks = 15;

  kolvex_settings ToC() const {
    kolvex_settings s;
    kolvex_default_settings(&s);
    s.iterations = iterations;
    s.best = best ? 1 : 0;
    s.threads = threads;
    s.block_splitting = block_splitting ? 1 : 0;
    s.max_blocks = max_blocks;
    return s;
  }
};

py::bytes CompressWith(const kolvex_settings& settings, int format, py::handle data,
                       py::object progress) {
  Input input(data);
  Output out;
  Call call(std::move(progress));
  const kolvex_status status = call.Run([&] {
    return kolvex_compress(&settings, static_cast<kolvex_format>(format), input.data(),
                           input.size(), &out.data, &out.size);
  });
  call.Rethrow();
  if (status != KOLVEX_OK) RaiseStatus(status);
  return out.Take();
}

// Settings kept for repeated calls. Calls from several Python threads take
// turns, as the library asks of one object.
class Compressor {
 public:
  explicit Compressor(const CompressSettings& settings) : settings_(settings.ToC()) {}
  py::bytes Compress(py::handle data, int format, py::object progress) {
    std::unique_lock<std::mutex> turn = Turn(busy_);
    return CompressWith(settings_, format, data, std::move(progress));
  }

 private:
  kolvex_settings settings_;
  std::mutex busy_;
};

// Input taken in pieces, compressed as one stream.
class Stream {
 public:
  Stream(const CompressSettings& settings, int format, py::object progress)
      : settings_(settings.ToC()), format_(format), progress_(std::move(progress)) {}

  py::bytes Write(py::handle data) {
    std::unique_lock<std::mutex> turn = Turn(busy_);
    if (finished_) Raise("Error", "the stream was already flushed");
    Input input(data);
    pending_.append(reinterpret_cast<const char*>(input.data()), input.size());
    return py::bytes();
  }

  py::bytes Finish() {
    std::unique_lock<std::mutex> turn = Turn(busy_);
    if (finished_) return py::bytes();
    finished_ = true;
    std::string all = std::move(pending_);
    py::memoryview view = py::memoryview::from_memory(all.data(), static_cast<ssize_t>(all.size()));
    return CompressWith(settings_, format_, view, progress_);
  }

 private:
  kolvex_settings settings_;
  int format_;
  py::object progress_;
  std::string pending_;
  bool finished_ = false;
  std::mutex busy_;
};

py::bytes OptimizePng(py::handle data, bool quick, bool best, const std::string& keepchunks,
                      bool keepcolor, bool lossy_transparent, bool lossy_8bit,
                      const std::string& filters, int threads, long long max_memory,
                      py::object progress) {
  (void)max_memory;
  kolvexpng_settings s;
  kolvexpng_default_settings(&s);
  s.quick = quick ? 1 : 0;
  s.best = best ? 1 : 0;
  s.keepchunks = keepchunks.c_str();
  s.keepcolor = keepcolor ? 1 : 0;
  s.lossy_transparent = lossy_transparent ? 1 : 0;
  s.lossy_8bit = lossy_8bit ? 1 : 0;
  s.filters = filters.c_str();
  s.threads = threads;
  Input input(data);
  Output out;
  Call call(std::move(progress));
  const kolvex_status status = call.Run(
      [&] { return kolvexpng_optimize(&s, input.data(), input.size(), &out.data, &out.size); });
  call.Rethrow();
  if (status != KOLVEX_OK) RaiseStatus(status);
  // As the program does, the input is kept when the result is larger.
  if (out.size > input.size()) return py::bytes(reinterpret_cast<const char*>(input.data()), input.size());
  return out.Take();
}

}  // namespace

PYBIND11_MODULE(_kolvex, m) {
  m.doc() = "The kolvex libraries' C entries; use the kolvex package instead.";

  py::class_<CompressSettings>(m, "CompressSettings")
      .def(py::init([](int iterations, bool best, int threads, bool block_splitting,
                       int max_blocks) {
             return CompressSettings{iterations, best, threads, block_splitting, max_blocks};
           }),
           py::arg("iterations"), py::arg("best"), py::arg("threads"),
           py::arg("block_splitting"), py::arg("max_blocks"));

  m.def(
      "compress",
      [](py::handle data, int format, const CompressSettings& settings, py::object progress) {
        return CompressWith(settings.ToC(), format, data, std::move(progress));
      },
      py::arg("data"), py::arg("format"), py::arg("settings"), py::arg("progress"));

  py::class_<Compressor>(m, "Compressor")
      .def(py::init<const CompressSettings&>(), py::arg("settings"))
      .def("compress", &Compressor::Compress, py::arg("data"), py::arg("format"),
           py::arg("progress"));

  py::class_<Stream>(m, "Stream")
      .def(py::init<const CompressSettings&, int, py::object>(), py::arg("settings"),
           py::arg("format"), py::arg("progress"))
      .def("write", &Stream::Write, py::arg("data"))
      .def("finish", &Stream::Finish);

  m.def("optimize_png", &OptimizePng, py::arg("data"), py::arg("quick"), py::arg("best"),
        py::arg("keepchunks"), py::arg("keepcolor"), py::arg("lossy_transparent"),
        py::arg("lossy_8bit"), py::arg("filters"), py::arg("threads"), py::arg("max_memory"),
        py::arg("progress"));

  m.def("version", [] { return std::string(kolvex_version()); });
}
