"""Compress (or optimize) every file below some folders on a Dask cluster.

    python -m kolvex.batch [--scheduler ADDRESS] [--workers N] [--png] [--best] DIR...

walks each DIR as ``kolvex -r`` does (depth first, names in byte order,
symbolic links and names ending in ".gz" left out) and hands one task per
file to a Dask distributed cluster: the one at ADDRESS, or a local cluster
of N worker processes. Each worker reads its file from the shared file
system and writes ``FILE.gz`` beside it as ``kolvex`` does (through a
temporary file renamed into place, with the input's permission bits and
modification time); with ``--png``, files named ``*.png`` are optimized in
place as ``kolvexpng --in-place`` does instead. A file whose output is not
older than its input is skipped, so an interrupted run resumes where it
stopped. Failures are reported per file; the exit status is 1 when any
file failed.

The same from Python: ``kolvex.batch.run(paths, client=None, png=False,
best=False) -> Summary``. This module imports without Dask; running a batch
needs the ``distributed`` package (Debian: python3-distributed).
"""

import argparse
import errno
import os
import stat
import sys
import threading
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import kolvex

__all__ = ["FileResult", "Summary", "collect", "main", "process_file", "run", "write_file"]

_MISSING_DASK = ("kolvex.batch needs Dask's distributed package: "
                 "apt-get install python3-distributed (or pip install distributed)")

#: What a task did with its file.
COMPRESSED, OPTIMIZED, UNCHANGED, SKIPPED, FAILED = (
    "compressed", "optimized", "unchanged", "skipped", "failed")


@dataclass
class FileResult:
    """One file's outcome: ``status`` is "compressed", "optimized",
    "unchanged" (a PNG with no smaller result, left as it was), "skipped"
    (its output is up to date) or "failed" (``reason`` says why)."""

    path: str
    status: str
    insize: int = 0
    outsize: int = 0
    reason: str = ""

    def line(self) -> str:
        if self.status == FAILED:
            return f"failed {self.path}: {self.reason}"
        if self.status == SKIPPED:
            return f"skipped {self.path} (output up to date)"
        if self.status == UNCHANGED:
            return f"unchanged {self.path} ({self.insize} bytes, no smaller result)"
        return f"{self.status} {self.path} ({self.insize} -> {self.outsize} bytes)"


@dataclass
class Summary:
    """Every file's result, in the order of the walk."""

    results: List[FileResult] = field(default_factory=list)

    def count(self, status: str) -> int:
        return sum(1 for r in self.results if r.status == status)

    @property
    def failed(self) -> List[FileResult]:
        return [r for r in self.results if r.status == FAILED]

    @property
    def exit_status(self) -> int:
        """1 when any file failed, else 0 (the programs' status)."""
        return 1 if self.failed else 0

    def line(self) -> str:
        parts = [f"{self.count(s)} {s}" for s in (COMPRESSED, OPTIMIZED, UNCHANGED, SKIPPED, FAILED)
                 if self.count(s)]
        return f"{len(self.results)} files: " + (", ".join(parts) if parts else "nothing to do")


# ---------------------------------------------------------------- the walk

def _is_png_name(name: str) -> bool:
    return name.lower().endswith(".png")


def _collect_tree(folder: str, suffix: str, files: List[str]) -> bool:
    """Every regular file below folder as ``kolvex -r`` lists them; False when
    folder or one below it could not be listed (the rest is still listed)."""
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    ok = True
    # Byte order of the names, as the program sorts them.
    for name in sorted(names, key=os.fsencode):
        path = folder + name if folder.endswith("/") else folder + "/" + name
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISDIR(st.st_mode):
            if not _collect_tree(path, suffix, files):
                ok = False
        elif stat.S_ISREG(st.st_mode) and not name.endswith(suffix):
            files.append(path)
    return ok


def _collect(paths: Iterable[Union[str, "os.PathLike[str]"]]
             ) -> Tuple[List[str], List[Union[bool, str]], List[str]]:
    files: List[str] = []
    walked: List[Union[bool, str]] = []
    unlistable: List[str] = []
    for p in paths:
        path = os.fspath(p)
        if os.path.isdir(path):
            before = len(files)
            if not _collect_tree(path, ".gz", files):
                unlistable.append(path)
            walked += [path] * (len(files) - before)
        else:
            files.append(path)
            walked.append(False)
    return files, walked, unlistable


def collect(paths: Iterable[Union[str, "os.PathLike[str]"]]) -> Tuple[List[str], List[str]]:
    """The files a batch works on, in order, and the folders it could not list.

    A folder is walked as ``kolvex -r`` walks it; any other path is taken as
    a file, as the program takes it.
    """
    files, _, unlistable = _collect(paths)
    return files, unlistable


# A folder used only to reach names in it: O_PATH needs no read permission,
# as opening a name through the folder by path needs none.
_FOLDER = getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC


def _folder_of(path: str, walked: Union[bool, str]) -> Tuple[int, str]:
    """A descriptor of the folder that holds path, and path's last name.

    For a file found by walking the folder ``walked``, that folder is opened
    (following a link there is the caller's choice, as it named it) and each
    folder below it is reached from it a name at a time without following a
    link, so a folder swapped since the walk for a link out of the tree is
    refused rather than entered."""
    if isinstance(walked, str) and walked:
        if not path.startswith(walked):
            raise ValueError(f"{path} is not below {walked}")
        names = path[len(walked):].lstrip("/").split("/")
        fd = os.open(walked, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    else:
        folder, base = os.path.split(path)
        names = [base]
        fd = os.open(folder or ".", _FOLDER)
    try:
        for name in names[:-1]:
            try:
                below = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                dir_fd=fd)
            except NotADirectoryError:
                if stat.S_ISLNK(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path) from None
                raise
            os.close(fd)
            fd = below
        return fd, names[-1]
    except BaseException:
        os.close(fd)
        raise


def _open_input(folder: int, name: str, walked: Union[bool, str]) -> Any:
    """A named file is opened as the program opens it; one found by walking
    a folder only as the regular file it was listed as. What was put in its
    place since, a link or a FIFO, is refused rather than followed (out of
    the folder) or waited on forever."""
    if not walked:
        return open(os.open(name, os.O_RDONLY | os.O_CLOEXEC, dir_fd=folder), "rb")
    fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY,
                 dir_fd=folder)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", name)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


# ---------------------------------------------------------------- writing

def _fill(fd: int, data: bytes, old: Optional[os.stat_result], mode: Optional[int],
          mtime_ns: Optional[int]) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    if old is not None:
        # A replaced file keeps its owner, group and bits where the process
        # may; when the owner cannot be kept, set-ID bits would now stand
        # for whoever runs this, so they go.
        keep = stat.S_IMODE(old.st_mode)
        if (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
            try:
                os.fchown(fd, old.st_uid, old.st_gid)
            except OSError:
                if os.fstat(fd).st_uid != old.st_uid:
                    keep &= ~(stat.S_ISUID | stat.S_ISGID)
                try:
                    os.fchown(fd, -1, old.st_gid)
                except OSError:
                    pass
        os.fchmod(fd, keep)
    elif mode is not None:
        os.fchmod(fd, mode & 0o777)
    if mtime_ns is not None:
        os.utime(fd, ns=(os.fstat(fd).st_atime_ns, mtime_ns))


def _temp_name(target: str, attempt: int) -> str:
    folder, base = os.path.split(target)
    tag = f".{os.getpid()}-{attempt}.tmp"
    room = 255 - 1 - len(tag)
    return os.path.join(folder, "." + base[:room] + tag)


def _claim_temp_name(target: str, claim: Callable[[str], Any]) -> Tuple[str, Any]:
    """Calls claim on target's temporary names in turn until one is free
    (claim raises FileExistsError for a taken one); returns that name and
    what claim returned."""
    for attempt in range(100):
        name = _temp_name(target, attempt)
        try:
            return name, claim(name)
        except FileExistsError:
            continue
    raise OSError(errno.EEXIST, "no free temporary name", target)


def write_file(path: str, data: bytes, *, mode: Optional[int] = None,
               mtime_ns: Optional[int] = None) -> None:
    """Writes data to path as the programs write their outputs.

    The bytes go into an unnamed file in the target's folder (a hidden
    temporary name where the system has none) that is renamed over the
    target only when complete, so a killed process never leaves a partial
    file. A new file gets ``mode``'s permission bits; a replaced one keeps
    its own bits, owner and group. ``mtime_ns`` sets the modification time.
    The name itself is examined, never what a symbolic link points to: a
    link is replaced by the new file and its destination stays as it is,
    so a link planted in a shared folder cannot make the batch write
    elsewhere. Any other target that exists but is no regular file is
    refused.
    """
    folder = os.open(os.path.dirname(path) or ".", _FOLDER)
    try:
        _write_in(folder, os.path.basename(path), data, mode, mtime_ns)
    finally:
        os.close(folder)


def _write_in(folder: int, target: str, data: bytes, mode: Optional[int],
              mtime_ns: Optional[int]) -> None:
    """write_file's work on the name target in the open folder."""
    try:
        old: Optional[os.stat_result] = os.stat(target, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        old = None
    if old is not None and stat.S_ISLNK(old.st_mode):
        old = None
    elif old is not None and (not stat.S_ISREG(old.st_mode)
                              or not os.access(target, os.W_OK, dir_fd=folder)):
        raise OSError(errno.EACCES, "not a writable regular file", target)
    create_mode = 0o600 if old is not None or mode is not None else 0o666

    temp = None
    fd = -1
    unnamed = hasattr(os, "O_TMPFILE")
    if unnamed:
        try:
            fd = os.open(".", os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, create_mode, dir_fd=folder)
        except OSError as e:
            if e.errno not in (errno.EISDIR, errno.EOPNOTSUPP, errno.EINVAL):
                raise
            unnamed = False
    try:
        if unnamed:
            _fill(fd, data, old, mode, mtime_ns)
            # With a folder descriptor os.link uses linkat, which can follow
            # the descriptor's /proc entry to the unnamed file.
            temp, _ = _claim_temp_name(target, lambda name: os.link(
                f"/proc/self/fd/{fd}", name, dst_dir_fd=folder, follow_symlinks=True))
        else:
            temp, fd = _claim_temp_name(target, lambda name: os.open(
                name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, create_mode,
                dir_fd=folder))
            _fill(fd, data, old, mode, mtime_ns)
        os.close(fd)
        fd = -1
        os.rename(temp, target, src_dir_fd=folder, dst_dir_fd=folder)
        temp = None
    finally:
        if fd >= 0:
            os.close(fd)
        if temp is not None:
            try:
                os.unlink(temp, dir_fd=folder)
            except OSError:
                pass


# ---------------------------------------------------------------- one task

def _cores() -> int:
    """The cores this process may use, as the engine counts them."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _engine_threads(host_threads: Optional[Dict[str, int]]) -> int:
    """Engine threads for one task: this machine's cores shared among the
    tasks that may run on it at once."""
    cores = _cores()
    sharing = 1
    if host_threads:
        try:
            from distributed import get_worker

            host = get_worker().address.rsplit(":", 1)[0].split("://")[-1]
            sharing = host_threads.get(host, 1)
        except (ImportError, ValueError):
            pass
    return max(1, cores // max(1, sharing))


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def process_file(path: str, png: bool = False, best: bool = False,
                 threads: Union[int, Dict[str, int], None] = None, *,
                 walked: Union[bool, str] = False) -> FileResult:
    """One file's work, as a worker does it; never raises for the file's sake.

    With ``png`` a file named ``*.png`` is optimized in place (replaced only
    by a smaller result showing the same image); any other file is
    compressed to ``path + ".gz"`` unless that output is up to date.
    ``walked``: the file was found by walking a folder (see collect), so
    only a regular file is read there; given as that folder (a prefix of
    path), every folder between it and the file is reached without
    following a link, as ``kolvex -r`` reaches them, and the output is
    written in the folder the file was read from.
    """
    engine_threads = threads if isinstance(threads, int) else _engine_threads(threads)
    folder = -1
    try:
        folder, name = _folder_of(path, walked)
        if png and _is_png_name(path):
            with _open_input(folder, name, walked) as f:
                data = f.read()
            result = kolvex.optimize_png(data, best=best, threads=engine_threads)
            if len(result) >= len(data):
                return FileResult(path, UNCHANGED, len(data), len(data))
            _write_in(folder, name, result, None, None)
            return FileResult(path, OPTIMIZED, len(data), len(result))

        output = name + ".gz"
        with _open_input(folder, name, walked) as f:
            st = os.fstat(f.fileno())
            try:
                if os.stat(output, dir_fd=folder).st_mtime_ns >= st.st_mtime_ns:
                    return FileResult(path, SKIPPED, st.st_size)
            except FileNotFoundError:
                pass
            data = f.read()
        compressed = kolvex.compress(data, best=best, threads=engine_threads)
        regular = stat.S_ISREG(st.st_mode)
        _write_in(folder, output, compressed, st.st_mode & 0o777 if regular else None,
                  st.st_mtime_ns if regular else None)
        return FileResult(path, COMPRESSED, len(data), len(compressed))
    except (kolvex.Error, OSError, MemoryError, ValueError) as error:
        return FileResult(path, FAILED, reason=_reason(error))
    finally:
        if folder >= 0:
            os.close(folder)


# ---------------------------------------------------------------- the run

def _require_distributed() -> Any:
    try:
        import distributed
    except ImportError as error:
        raise ModuleNotFoundError(_MISSING_DASK, name="distributed") from error
    return distributed


def _host_threads(client: Any) -> Dict[str, int]:
    """Dask threads per host, so that tasks side by side share its cores."""
    counts: Dict[str, int] = {}
    for address, info in client.scheduler_info().get("workers", {}).items():
        host = address.rsplit(":", 1)[0].split("://")[-1]
        counts[host] = counts.get(host, 0) + int(info.get("nthreads", 1))
    return counts


def run(paths: Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]],
        client: Any = None, png: bool = False, best: bool = False, *,
        workers: Optional[int] = None,
        on_result: Optional[Callable[[FileResult], Any]] = None,
        progress_bar: bool = False) -> Summary:
    """Runs a batch over paths on a Dask cluster and returns its Summary.

    ``client`` is a ``distributed.Client``; without one, a local cluster of
    ``workers`` processes (default: one per core) is started and stopped.
    ``on_result`` is called in this process with each FileResult as its
    file completes (in completion order); ``progress_bar`` draws Dask's
    text progress bar meanwhile. A worker that dies has its tasks run
    again by Dask; a file whose task cannot be completed counts as failed.
    """
    distributed = _require_distributed()
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files, walked, unlistable = _collect(paths)
    results: List[Optional[FileResult]] = [None] * len(files)

    own = None
    if client is None:
        n = workers if workers is not None else _cores()
        if n < 1:
            raise ValueError("workers must be at least 1")
        # No memory limit: a large image may need more than an even share.
        cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                           dashboard_address=":0", memory_limit=0)
        own = (cluster, distributed.Client(cluster))
        client = own[1]
    try:
        host_threads = _host_threads(client)
        batch = uuid.uuid4().hex
        futures = [
            client.submit(process_file, path, png, best, host_threads, walked=walked[i],
                          key=f"kolvex-batch-{batch}-{i}", pure=False)
            for i, path in enumerate(files)
        ]
        drawer = None
        if progress_bar and futures:
            drawer = threading.Thread(target=distributed.progress, args=(futures,),
                                      kwargs={"multi": False}, daemon=True)
            drawer.start()
        index = {f.key: i for i, f in enumerate(futures)}
        for future in distributed.as_completed(futures):
            i = index[future.key]
            try:
                result = future.result()
            except Exception as error:  # the task could not be run (e.g. KilledWorker)
                result = FileResult(files[i], FAILED, reason=f"{type(error).__name__}: {error}")
            results[i] = result
            if on_result is not None:
                on_result(result)
        if drawer is not None:
            drawer.join()
    finally:
        if own is not None:
            own[1].close()
            own[0].close()
    summary = Summary([r for r in results if r is not None])
    for folder in unlistable:
        result = FileResult(folder, FAILED, reason="cannot list the folder")
        summary.results.append(result)
        if on_result is not None:
            on_result(result)
    return summary


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line; returns the exit status."""
    parser = argparse.ArgumentParser(
        prog="python -m kolvex.batch",
        description="Compress every file below each DIR into FILE.gz (or optimize PNG files in "
                    "place with --png) on a Dask cluster.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler to use (default: a local cluster)")
    parser.add_argument("--workers", metavar="N", type=int,
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--png", action="store_true",
                        help="optimize *.png files in place as kolvexpng --in-place does")
    parser.add_argument("--best", action="store_true", help="spend more time for smaller output")
    parser.add_argument("dirs", nargs="+", metavar="DIR")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers needs a number of 1 or more")
    try:
        distributed = _require_distributed()
    except ModuleNotFoundError as error:
        print(error, file=sys.stderr)
        return 2

    # On a terminal Dask's bar shows the progress and failures come after
    # it; otherwise one line per completed file.
    terminal = sys.stdout.isatty()
    failures: List[FileResult] = []

    def report(result: FileResult) -> None:
        if terminal:
            if result.status == FAILED:
                failures.append(result)
        elif result.status == FAILED:
            print(result.line(), file=sys.stderr, flush=True)
        else:
            print(result.line(), flush=True)

    client = distributed.Client(args.scheduler) if args.scheduler else None
    try:
        summary = run(args.dirs, client=client, png=args.png, best=args.best,
                      workers=args.workers, on_result=report, progress_bar=terminal)
    finally:
        if client is not None:
            client.close()
    for result in failures:
        print(result.line(), file=sys.stderr)
    print(summary.line())
    return summary.exit_status


if __name__ == "__main__":
    sys.exit(main())
