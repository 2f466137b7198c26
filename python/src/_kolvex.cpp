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
#include <cstdint>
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
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { kolvex_free(data); }
  py::bytes Take() {
    py::bytes result(reinterpret_cast<const char*>(data), size);
    kolvex_free(data);
    data = nullptr;
    size = 0;
    return result;
  }
};

[[noreturn]] void Raise(const char* name, py::object args) {
  py::object type = py::module_::import("kolvex._errors").attr(name);
  PyErr_SetObject(type.ptr(), args.ptr());
  throw py::error_already_set();
}

[[noreturn]] void Raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

// Turns a failed status into the package's exception; codec_error is the
// PNG codec's error number for a decoding error.
[[noreturn]] void RaiseStatus(kolvex_status status, int codec_error = 0) {
  const char* text = kolvex_status_text(status);
  switch (status) {
    case KOLVEX_OUT_OF_MEMORY:
      Raise(PyExc_MemoryError, text);
    case KOLVEX_INVALID_ARGUMENT:
      Raise(PyExc_ValueError, text);
    case KOLVEX_PNG_DECODE_ERROR: {
      // The program's words for the same file.
      const std::string message =
          codec_error == 0 ? std::string(text)
                           : "Decoding error " + std::to_string(codec_error) + ": " +
                                 kolvexpng_codec_error_text(codec_error);
      Raise("PngDecodeError",
            py::make_tuple(message, codec_error == 0 ? py::object(py::none())
                                                     : py::object(py::int_(codec_error))));
    }
    case KOLVEX_PNG_UNSUPPORTED:
      Raise("PngUnsupportedError", py::make_tuple(text));
    case KOLVEX_PNG_VERIFY_FAILED:
      Raise("VerificationError", py::make_tuple(text));
    case KOLVEX_CANCELLED:
      Raise("CancelledError", py::make_tuple(text));
    default:
      Raise("Error", py::make_tuple(text));
  }
}

bool OnMainThread() {
  static const unsigned long main_ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == main_ident;
}

/*
One library call, made without the GIL, with its progress callable and
cancellation. On the main thread the call runs on a thread of its own while
this one wakes every tenth of a second to let Python's signal handlers run,
since only the main thread can: what they raise (a KeyboardInterrupt) asks
the library to stop, through its progress callback, and comes out of the
call once the library has returned.
*/
class Call {
 public:
  explicit Call(py::object progress) : progress_(std::move(progress)) {}

  // The library's progress callback; user is the Call. The library calls it
  // from one thread at a time, without the GIL.
  static int Progress(void* user, uint64_t done, uint64_t total) {
    Call* call = static_cast<Call*>(user);
    if (call->cancel_.load()) return 1;
    if (call->progress_.is_none()) return 0;
    py::gil_scoped_acquire held;
    try {
      if (py::bool_(call->progress_(done, total))) {
        call->asked_ = true;
        call->cancel_.store(true);
      }
    } catch (py::error_already_set& error) {
      if (!call->pending_) call->pending_.emplace(std::move(error));
      call->cancel_.store(true);
    }
    // Also set meanwhile by the main thread's watch for signals.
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
          if (PyErr_CheckSignals() != 0) {
            if (!pending_) {
              pending_.emplace();
            } else {
              PyErr_Clear();
            }
            cancel_.store(true);
          }
        }
        lock.lock();
      }
    }
    worker.join();
    return status;
  }

  // Raises what the progress callable or a signal handler raised during the
  // call, else the status's exception; returns for KOLVEX_OK.
  void Check(kolvex_status status, int codec_error = 0) {
    if (pending_) {
      py::error_already_set error = std::move(*pending_);
      pending_.reset();
      error.restore();
      throw py::error_already_set();
    }
    if (status == KOLVEX_CANCELLED && asked_) {
      Raise("CancelledError", py::make_tuple("cancelled by the progress callable"));
    }
    if (status != KOLVEX_OK) RaiseStatus(status, codec_error);
  }

 private:
  py::object progress_;
  std::atomic<bool> cancel_{false};
  bool asked_ = false;  // the callable asked to stop (set with the GIL held)
  std::optional<py::error_already_set> pending_;
};

struct CompressSettings {
  int iterations = 15;
  bool best = false;
  int threads = 0;
  bool block_splitting = true;
  int max_blocks = 15;

  // The settings with progress reports sent to progress(user, ...).
  kolvex_settings ToC(kolvex_progress_fn progress, void* user) const {
    kolvex_settings s;
    kolvex_default_settings(&s);
    s.iterations = iterations;
    s.best = best ? 1 : 0;
    s.threads = threads;
    s.block_splitting = block_splitting ? 1 : 0;
    s.max_blocks = max_blocks;
    s.progress = progress;
    s.user = user;
    return s;
  }
};

py::bytes Compress(py::handle data, int format, const CompressSettings& settings,
                   py::object progress) {
  Input input(data);
  Output out;
  Call call(std::move(progress));
  const kolvex_settings s = settings.ToC(&Call::Progress, &call);
  const kolvex_status status = call.Run([&] {
    return kolvex_compress(&s, static_cast<kolvex_format>(format), input.data(), input.size(),
                           &out.data, &out.size);
  });
  call.Check(status);
  return out.Take();
}

// An object of the library whose settings (and so whose progress callback)
// are fixed when it is made: the callback passes each report on to the call
// under way. Calls from several Python threads take turns, as the library
// asks of one object.
class Holder {
 protected:
  static int Progress(void* user, uint64_t done, uint64_t total) {
    Holder* holder = static_cast<Holder*>(user);
    Call* call = holder->call_;
    if (!call) return 0;
    struct Marked {
      const Holder* outer = in_progress_;
      explicit Marked(const Holder* h) { in_progress_ = h; }
      ~Marked() { in_progress_ = outer; }
    } marked(holder);
    return Call::Progress(call, done, total);
  }

  // Waits for this object's turn without holding the GIL, which the thread
  // whose turn it is may need. Its own progress callable, called within its
  // turn, would wait forever: it is refused.
  std::unique_lock<std::mutex> Turn() {
    if (in_progress_ == this) {
      Raise("Error", py::make_tuple("the object was called from its own progress callable"));
    }
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release released;
      lock.lock();
    }
    return lock;
  }

  // Runs work as one call with the progress callable, in this object's turn.
  template <typename Work>
  void Run(py::object progress, Work work) {
    Call call(std::move(progress));
    call_ = &call;
    kolvex_status status;
    try {
      status = call.Run(work);
    } catch (...) {
      call_ = nullptr;
      throw;
    }
    call_ = nullptr;
    call.Check(status);
  }

  std::mutex busy_;

 private:
  Call* call_ = nullptr;
  // The object whose progress callable this thread runs, if any.
  static thread_local const Holder* in_progress_;
};

thread_local const Holder* Holder::in_progress_ = nullptr;

// Settings, threads and working memory kept for many calls.
class Compressor : Holder {
 public:
  explicit Compressor(const CompressSettings& settings) {
    const kolvex_settings s = settings.ToC(&Holder::Progress, static_cast<Holder*>(this));
    compressor_ = kolvex_compressor_new(&s);
    if (!compressor_) throw std::bad_alloc();  // the settings were checked before
  }
  ~Compressor() { kolvex_compressor_free(compressor_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  py::bytes Compress(py::handle data, int format, py::object progress) {
    std::unique_lock<std::mutex> turn = Turn();
    Input input(data);
    Output out;
    Run(std::move(progress), [&] {
      return kolvex_compressor_compress(compressor_, static_cast<kolvex_format>(format),
                                        input.data(), input.size(), &out.data, &out.size);
    });
    return out.Take();
  }

 private:
  kolvex_compressor* compressor_ = nullptr;
};

// Input taken in pieces, compressed as one stream. Small pieces are gathered
// first, so that a call of the library (and on the main thread, a thread
// of its own) is made once per 64 KiB at most.
class Stream : Holder {
 public:
  Stream(const CompressSettings& settings, int format, py::object progress)
      : progress_(std::move(progress)) {
    const kolvex_settings s = settings.ToC(&Holder::Progress, static_cast<Holder*>(this));
    stream_ = kolvex_stream_new(&s, static_cast<kolvex_format>(format));
    if (!stream_) throw std::bad_alloc();
  }
  ~Stream() { kolvex_stream_free(stream_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  py::bytes Write(py::handle data) {
    std::unique_lock<std::mutex> turn = Turn();
    if (finished_) Raise("Error", py::make_tuple("the stream was already flushed"));
    Input input(data);
    if (gathered_.size() + input.size() < kGather) {
      gathered_.append(reinterpret_cast<const char*>(input.data()), input.size());
      return py::bytes();
    }
    Run(progress_, [&] {
      kolvex_status status = WriteGathered();
      if (status != KOLVEX_OK) return status;
      return kolvex_stream_write(stream_, input.data(), input.size(), &Sink, this);
    });
    return TakeOutput();
  }

  py::bytes Finish() {
    std::unique_lock<std::mutex> turn = Turn();
    if (finished_) return py::bytes();
    Run(progress_, [&] {
      kolvex_status status = WriteGathered();
      if (status != KOLVEX_OK) return status;
      return kolvex_stream_finish(stream_, &Sink, this);
    });
    finished_ = true;
    return TakeOutput();
  }

 private:
  static constexpr size_t kGather = 64 * 1024;

  static void Sink(void* user, const unsigned char* bytes, size_t n) {
    static_cast<Stream*>(user)->output_.append(reinterpret_cast<const char*>(bytes), n);
  }

  kolvex_status WriteGathered() {
    if (gathered_.empty()) return KOLVEX_OK;
    const kolvex_status status =
        kolvex_stream_write(stream_, reinterpret_cast<const unsigned char*>(gathered_.data()),
                            gathered_.size(), &Sink, this);
    gathered_.clear();
    return status;
  }

  py::bytes TakeOutput() {
    py::bytes result(output_.data(), output_.size());
    output_.clear();
    return result;
  }

  kolvex_stream* stream_ = nullptr;
  py::object progress_;
  std::string gathered_;
  std::string output_;
  bool finished_ = false;
};

py::bytes OptimizePng(py::handle data, bool quick, bool best, const std::string& keepchunks,
                      bool keepcolor, bool lossy_transparent, bool lossy_8bit,
                      const std::string& filters, int threads, long long max_memory,
                      py::object progress) {
  Input input(data);
  Output out;
  Call call(std::move(progress));
  int codec_error = 0;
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
  if (max_memory >= 0) s.max_memory = static_cast<size_t>(max_memory);
  s.codec_error = &codec_error;
  s.progress = &Call::Progress;
  s.user = &call;
  const kolvex_status status = call.Run(
      [&] { return kolvexpng_optimize(&s, input.data(), input.size(), &out.data, &out.size); });
  call.Check(status, codec_error);
  // As the program does, the input is kept when the result is larger.
  if (out.size > input.size()) {
    return py::bytes(reinterpret_cast<const char*>(input.data()), input.size());
  }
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

  m.def("compress", &Compress, py::arg("data"), py::arg("format"), py::arg("settings"),
        py::arg("progress"));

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
