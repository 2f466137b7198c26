import gzip
import os
import shutil
import signal
import subprocess
import sys

import pytest

import kolvex
import kolvex.batch
from fixtures import PNG_INPUTS, SMALL_INPUTS, corrupt_crc, pixels, program, text

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", memory_limit=0) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def make_tree(root):
    """A folder of mixed files: nested folders, a link and a name ending in
    .gz (both left out), odd permission bits, an output older than its
    input, and PNG files."""
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "empty dir").mkdir()
    for name, data in SMALL_INPUTS.items():
        (root / f"{name}.dat").write_bytes(data)
    (root / "sub" / "notes.txt").write_bytes(text(50000, seed=9))
    (root / "sub" / "deeper" / "B").write_bytes(b"upper case first")
    (root / "sub" / "deeper" / "a").write_bytes(b"lower case after")
    (root / "sub" / "ünïcode").write_bytes(text(2000, seed=5))
    private = root / "sub" / "private"
    private.write_bytes(b"secret " * 300)
    private.chmod(0o640)
    (root / "already.gz").write_bytes(b"not an input")
    os.symlink("sub/notes.txt", root / "link")
    stale = root / "stale.txt"
    stale.write_bytes(text(3000, seed=6))
    (root / "stale.txt.gz").write_bytes(b"old output")
    (root / "stale.txt.gz").chmod(0o600)
    os.utime(root / "stale.txt.gz", ns=(10**18, 10**18))
    os.utime(stale, ns=(2 * 10**18, 2 * 10**18))
    for name, data in PNG_INPUTS.items():
        (root / f"{name.replace(' ', '_')}.png").write_bytes(data)


def snapshot(root):
    """Every entry below root: for a file its bytes, mode and modification
    time, for a link its target, for a folder its mode."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if os.path.islink(path):
                found[os.path.relpath(path, root)] = os.readlink(path)
            elif os.path.isdir(path):
                found[os.path.relpath(path, root)] = st.st_mode
            else:
                found[os.path.relpath(path, root)] = (open(path, "rb").read(), st.st_mode,
                                                      st.st_mtime_ns)
    return found


def copy_tree(source, target):
    shutil.copytree(source, target, symlinks=True)


def test_outputs_are_those_of_kolvex_r_and_a_second_run_skips_everything(tmp_path, client):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    make_tree(ours)
    copy_tree(ours, theirs)
    listed = subprocess.run([program("kolvex"), "-v", "-r", str(theirs)],
                            stderr=subprocess.PIPE, check=True).stderr.decode()

    summary = kolvex.batch.run([str(ours)], client=client)
    assert summary.exit_status == 0
    assert snapshot(ours) == snapshot(theirs)
    # Walked in the program's order.
    order = [line[len("Saving to: "):-len(".gz")] for line in listed.splitlines()
             if line.startswith("Saving to: ")]
    assert [os.path.relpath(r.path, ours) for r in summary.results] == \
        [os.path.relpath(p, theirs) for p in order]
    assert {r.status for r in summary.results} == {"compressed"}

    before = snapshot(ours)
    again = kolvex.batch.run(str(ours), client=client)
    assert [r.status for r in again.results] == ["skipped"] * len(summary.results)
    assert snapshot(ours) == before


def test_a_worker_killed_mid_run_still_leaves_every_output_whole(tmp_path, client):
    inputs = {f"file{i:02}.txt": text(150000, seed=100 + i) for i in range(12)}
    for name, data in inputs.items():
        (tmp_path / name).write_bytes(data)
    pids_before = set(client.run(os.getpid).values())
    killed = []

    def kill_a_busy_worker(result):
        if killed:
            return
        processing = client.processing()
        pids = client.run(os.getpid)
        busy = [address for address, keys in processing.items() if keys] or list(pids)
        killed.append(pids[busy[0]])
        os.kill(pids[busy[0]], signal.SIGKILL)

    summary = kolvex.batch.run(str(tmp_path), client=client, on_result=kill_a_busy_worker)
    assert killed and killed[0] not in set(client.run(os.getpid).values())
    assert killed[0] in pids_before
    assert summary.exit_status == 0, [r.line() for r in summary.failed]
    assert sorted(os.listdir(tmp_path)) == sorted(list(inputs) + [n + ".gz" for n in inputs])
    for name, data in inputs.items():
        out = (tmp_path / (name + ".gz")).read_bytes()
        assert out == kolvex.compress(data), name


def test_png_mode_optimizes_in_place_and_reports_a_corrupt_file(tmp_path, client, capsys):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    for name, data in PNG_INPUTS.items():
        (ours / f"{name.replace(' ', '_')}.png").write_bytes(data)
    bad = corrupt_crc(PNG_INPUTS["gradient"])
    (ours / "broken.png").write_bytes(bad)
    (ours / "readme.txt").write_bytes(text(4000))
    copy_tree(ours, theirs)
    pngs = sorted(str(theirs / n) for n in os.listdir(theirs) if n.endswith(".png"))
    report = subprocess.run([program("kolvexpng"), "--in-place", *pngs],
                            stdout=subprocess.PIPE).stdout.decode()
    reason = next(line for line in report.splitlines() if line.startswith("Decoding error"))
    subprocess.run([program("kolvex"), str(theirs / "readme.txt")], check=True)

    status = kolvex.batch.main(["--scheduler", client.scheduler_info()["address"], "--png", str(ours)])
    out, err = capsys.readouterr()
    assert status == 1
    # The program's reason for the same file.
    assert err.splitlines() == [f"failed {ours / 'broken.png'}: {reason}"]
    assert (ours / "broken.png").read_bytes() == bad
    assert not any(n.endswith(".png.gz") for n in os.listdir(ours))
    def contents(root):
        return {name: open(root / name, "rb").read() for name in os.listdir(root)}

    assert contents(ours) == contents(theirs)
    for name, data in PNG_INPUTS.items():
        optimized = (ours / f"{name.replace(' ', '_')}.png").read_bytes()
        assert len(optimized) < len(data) and pixels(optimized) == pixels(data), name
    assert "optimized" in out and "compressed" in out


def test_without_dask_it_names_the_package(tmp_path):
    code = ("import sys; sys.modules['distributed'] = None\n"
            "import kolvex.batch\n"
            "sys.exit(kolvex.batch.main([sys.argv[1]]))\n")
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], stderr=subprocess.PIPE)
    assert done.returncode == 2
    assert b"python3-distributed" in done.stderr


def test_a_walked_file_replaced_since_by_a_link_or_a_fifo_is_refused(tmp_path):
    """What a planted name leaves between the walk and the read: a link out
    of the folder was followed (its target compressed beside the link), and
    a FIFO held the worker forever. Named on their own, they are read."""
    outside = tmp_path / "outside"
    outside.write_bytes(b"not below the folder " * 50)
    folder = tmp_path / "folder"
    folder.mkdir()
    os.symlink(outside, folder / "link")
    os.mkfifo(folder / "fifo")
    for name in ("link", "fifo"):
        result = kolvex.batch.process_file(str(folder / name), walked=True)
        assert result.status == kolvex.batch.FAILED, name
    assert sorted(os.listdir(folder)) == ["fifo", "link"]

    result = kolvex.batch.process_file(str(folder / "link"), threads=1)
    assert result.status == kolvex.batch.COMPRESSED
    assert gzip.decompress((folder / "link.gz").read_bytes()) == outside.read_bytes()


def test_a_walked_folder_swapped_since_for_a_link_is_not_entered(tmp_path):
    """A folder below the walked one replaced after the walk by a link out of
    the tree: its files were read through the link and their outputs
    written beside the link's target."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "x").write_bytes(b"outside the tree " * 40)
    tree = tmp_path / "tree"
    (tree / "s" / "t").mkdir(parents=True)
    for name in ("c", "s/x", "s/t/y"):
        (tree / name).write_bytes(b"inside the tree " * 40)
    files, walked, _ = kolvex.batch._collect([str(tree)])
    assert [os.path.relpath(f, tree) for f in files] == ["c", "s/t/y", "s/x"]
    os.rename(tree / "s", tmp_path / "moved")
    os.symlink(outside, tree / "s")
    (outside / "t").mkdir()
    (outside / "t" / "y").write_bytes(b"outside the tree " * 40)

    results = [kolvex.batch.process_file(f, threads=1, walked=w) for f, w in zip(files, walked)]
    assert [r.status for r in results] == [kolvex.batch.COMPRESSED, kolvex.batch.FAILED,
                                           kolvex.batch.FAILED]
    assert sorted(os.listdir(outside)) == ["t", "x"] and os.listdir(outside / "t") == ["y"]
    assert sorted(os.listdir(tmp_path / "moved")) == ["t", "x"]
    assert gzip.decompress((tree / "c.gz").read_bytes()) == (tree / "c").read_bytes()


def test_write_file_keeps_a_replaced_files_bits_and_refuses_what_is_not_a_file(tmp_path):
    target = tmp_path / "target"
    target.write_bytes(b"old")
    target.chmod(0o751)
    kolvex.batch.write_file(str(target), b"new", mode=0o644, mtime_ns=10**18)
    st = os.stat(target)
    assert target.read_bytes() == b"new" and st.st_mode & 0o7777 == 0o751
    assert st.st_mtime_ns == 10**18

    # A link at the name is replaced, never followed: one planted in a shared
    # folder had its destination replaced (or, dangling, created).
    os.symlink("target", tmp_path / "link")
    kolvex.batch.write_file(str(tmp_path / "link"), b"at the link's name")
    assert not os.path.islink(tmp_path / "link")
    assert (tmp_path / "link").read_bytes() == b"at the link's name"
    assert target.read_bytes() == b"new"
    os.symlink("nowhere", tmp_path / "dangling")
    kolvex.batch.write_file(str(tmp_path / "dangling"), b"x")
    assert (tmp_path / "dangling").read_bytes() == b"x" and not os.path.exists(tmp_path / "nowhere")
    os.unlink(tmp_path / "dangling")

    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(OSError):
        kolvex.batch.write_file(str(tmp_path / "fifo"), b"x")
    assert sorted(os.listdir(tmp_path)) == ["fifo", "link", "target"]
