import gzip
import mmap
import random
import subprocess
import threading
import zlib

import pytest

import kolvex
from fixtures import LARGE_TEXT, SMALL_INPUTS, program


def inflate(format, data):
    if format == "gzip":
        return gzip.decompress(data)
    if format == "zlib":
        return zlib.decompress(data)
    return zlib.decompress(data, wbits=-15)


def program_bytes(data, args):
    """What `kolvex -c ARGS -` writes for data."""
    done = subprocess.run([program("kolvex"), "-c", *args, "-"], input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return done.stdout


# (format, keyword arguments, the program's options)
SETTINGS = [
    ("gzip", {}, []),
    ("zlib", {"iterations": 5}, ["--zlib", "--i5"]),
    ("deflate", {"iterations": 1}, ["--deflate", "--i1"]),
    ("gzip", {"best": True, "iterations": 3}, ["--best", "--i3"]),
    ("zlib", {"threads": 1, "iterations": 2}, ["--zlib", "--i2", "--threads=1"]),
]


@pytest.mark.parametrize("format,kwargs,args", SETTINGS)
def test_bytes_are_the_programs(format, kwargs, args):
    for name, data in SMALL_INPUTS.items():
        out = kolvex.compress(data, format, **kwargs)
        assert out == program_bytes(data, args), name
        assert inflate(format, out) == data, name


def test_inputs_of_several_parts_match_the_program_on_any_thread_count():
    expected = program_bytes(LARGE_TEXT, ["--i1"])
    for threads in (1, 4):
        out = kolvex.compress(LARGE_TEXT, iterations=1, threads=threads)
        assert out == expected, threads
    assert gzip.decompress(expected) == LARGE_TEXT


@pytest.mark.parametrize("kwargs", [{"block_splitting": False}, {"max_blocks": 0},
                                    {"max_blocks": 2}])
def test_block_settings_inflate(kwargs):
    for format in ("gzip", "zlib", "deflate"):
        for name, data in SMALL_INPUTS.items():
            assert inflate(format, kolvex.compress(data, format, iterations=2, **kwargs)) == data


def test_compressor_reused_gives_the_same_bytes_as_compress():
    c = kolvex.Compressor(iterations=3)
    for format in ("deflate", "gzip", "zlib"):
        for name, data in SMALL_INPUTS.items():
            assert c.compress(data, format) == kolvex.compress(data, format, iterations=3), name


def pieces(data, sizes):
    """data cut into pieces of the sizes given by the iterator."""
    pos = 0
    while pos < len(data):
        n = next(sizes)
        yield data[pos:pos + n]
        pos += n


@pytest.mark.parametrize("format", ["gzip", "zlib", "deflate"])
def test_compressobj_joined_output_is_compress_of_the_joined_input(format):
    rng = random.Random(7)
    cases = [
        (SMALL_INPUTS["text"], iter(lambda: 1, None)),
        (LARGE_TEXT, iter(lambda: 4096, None)),
        (LARGE_TEXT, iter(lambda: rng.choice([0, 1, 17, 4096, 65536, 300000]), None)),
    ]
    for data, sizes in cases:
        c = kolvex.compressobj(format, iterations=1)
        out = b"".join(c.compress(piece) for piece in pieces(data, sizes)) + c.flush()
        assert out == kolvex.compress(data, format, iterations=1)
        assert c.flush() == b""
    c = kolvex.compressobj(format)
    assert c.flush() == kolvex.compress(b"", format)


def test_any_buffer_is_read():
    data = SMALL_INPUTS["binary"]
    expected = kolvex.compress(data, iterations=1)
    for buffer in (bytearray(data), memoryview(data), memoryview(b"xx" + data)[2:]):
        assert kolvex.compress(buffer, iterations=1) == expected


def test_numpy_arrays_are_read_in_place():
    numpy = pytest.importorskip("numpy")
    values = numpy.arange(20000, dtype=numpy.uint32) * 7
    assert kolvex.compress(values, iterations=1) == kolvex.compress(values.tobytes(), iterations=1)
    c = kolvex.compressobj("zlib", iterations=1)
    out = c.compress(values[:5000]) + c.compress(values[5000:]) + c.flush()
    assert zlib.decompress(out) == values.tobytes()
    # A strided view has no single run of bytes to read.
    with pytest.raises((BufferError, ValueError, TypeError)):
        kolvex.compress(values[::2])


def test_mmap_is_read_in_place(tmp_path):
    path = tmp_path / "input"
    path.write_bytes(LARGE_TEXT)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert kolvex.compress(m, iterations=1) == kolvex.compress(LARGE_TEXT, iterations=1)


def test_threads_of_one_process_compress_side_by_side():
    inputs = [SMALL_INPUTS["text"], SMALL_INPUTS["binary"], SMALL_INPUTS["runs"], LARGE_TEXT[:300000]]
    expected = [kolvex.compress(data, iterations=2, threads=1) for data in inputs]
    results = [None] * len(inputs)
    barrier = threading.Barrier(len(inputs))

    def work(i):
        barrier.wait()
        results[i] = kolvex.Compressor(iterations=2, threads=1).compress(inputs[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


@pytest.mark.parametrize("call,error", [
    (lambda: kolvex.compress(b"x", "bzip2"), ValueError),
    (lambda: kolvex.compress(b"x", 1), TypeError),
    (lambda: kolvex.compress(b"x", iterations=0), ValueError),
    (lambda: kolvex.compress(b"x", iterations=1.5), TypeError),
    (lambda: kolvex.compress(b"x", threads=-1), ValueError),
    (lambda: kolvex.compress(b"x", max_blocks=-1), ValueError),
    (lambda: kolvex.compress("text"), TypeError),
    (lambda: kolvex.compress(b"x", progress=3), TypeError),
    (lambda: kolvex.Compressor(iterations=0), ValueError),
    (lambda: kolvex.compressobj("lz4"), ValueError),
])
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_compressobj_takes_nothing_after_flush():
    c = kolvex.compressobj()
    c.compress(b"abc")
    c.flush()
    with pytest.raises(kolvex.Error):
        c.compress(b"more")


def test_version_is_the_programs():
    out = subprocess.run([program("kolvex"), "--version"], stdout=subprocess.PIPE, check=True)
    assert out.stdout.decode().split() == ["kolvex", kolvex.__version__]
