import mmap
import subprocess

import pytest

import kolvex
from fixtures import (PNG_INPUTS, animated, corrupt_crc, gradient_rgb, huge_header,
                      keyed_animation, keyed_grey, pixels, png, program)


def program_png(tmp_path, data, args):
    """What `kolvexpng ARGS in.png out.png` writes for data."""
    source, target = tmp_path / "in.png", tmp_path / "out.png"
    source.write_bytes(data)
    target.unlink(missing_ok=True)
    subprocess.run([program("kolvexpng"), *args, str(source), str(target)],
                   stdout=subprocess.PIPE, check=True)
    return target.read_bytes()


def same_image(a, b, lossy_transparent=False, lossy_8bit=False):
    wa, ha, pa = pixels(a)
    wb, hb, pb = pixels(b)
    assert (wa, ha) == (wb, hb)
    for x, y in zip(pa, pb):
        if lossy_transparent and x[3] == 0:
            assert y[3] == 0
        elif lossy_8bit:
            assert tuple(v >> 8 for v in x) == tuple(v >> 8 for v in y)
        else:
            assert x == y


# (keyword arguments, the program's options)
SETTINGS = [
    ({}, []),
    ({"quick": True}, ["-q"]),
    ({"keepchunks": ("tEXt", "gAMA")}, ["--keepchunks=tEXt,gAMA"]),
    ({"lossy_transparent": True}, ["--lossy_transparent"]),
    ({"lossy_8bit": True}, ["--lossy_8bit"]),
    ({"filters": "0me"}, ["--filters=0me"]),
    ({"best": True, "threads": 2}, ["--best", "--threads=2"]),
    ({"keepcolor": True}, ["--keepcolor"]),
]


@pytest.mark.parametrize("kwargs,args", SETTINGS)
def test_bytes_are_the_programs_and_show_the_same_image(tmp_path, kwargs, args):
    for name, data in PNG_INPUTS.items():
        out = kolvex.optimize_png(data, **kwargs)
        assert out == program_png(tmp_path, data, args), name
        same_image(data, out, kwargs.get("lossy_transparent", False),
                   kwargs.get("lossy_8bit", False))


def test_kept_chunks_are_kept():
    data = PNG_INPUTS["chunks"]
    assert b"tEXt" not in kolvex.optimize_png(data)
    kept = kolvex.optimize_png(data, keepchunks="tEXt")
    assert b"tEXt" in kept and b"gAMA" not in kept
    assert b"gAMA" in kolvex.optimize_png(data, keepcolor=True)


def test_buffers_are_read_in_place(tmp_path):
    data = gradient_rgb()
    expected = kolvex.optimize_png(data, quick=True)
    path = tmp_path / "in.png"
    path.write_bytes(data)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert kolvex.optimize_png(m, quick=True) == expected
    assert kolvex.optimize_png(bytearray(data), quick=True) == expected
    numpy = pytest.importorskip("numpy")
    assert kolvex.optimize_png(numpy.frombuffer(data, dtype=numpy.uint8), quick=True) == expected


@pytest.mark.parametrize("data,kwargs,error", [
    (b"", {}, kolvex.PngDecodeError),
    (b"not a PNG file at all", {}, kolvex.PngDecodeError),
    (gradient_rgb()[:60], {}, kolvex.PngDecodeError),
    (corrupt_crc(gradient_rgb()), {}, kolvex.PngDecodeError),
    (animated(), {}, kolvex.PngDecodeError),
    (keyed_animation(), {"quick": True, "lossy_8bit": True}, kolvex.PngUnsupportedError),
    (keyed_grey(), {"quick": True, "keepchunks": ["tRNS"]}, kolvex.VerificationError),
    (huge_header(), {}, MemoryError),
])
def test_errors(data, kwargs, error):
    with pytest.raises(error) as raised:
        kolvex.optimize_png(data, **kwargs)
    if error is not MemoryError:
        assert isinstance(raised.value, kolvex.Error)


@pytest.mark.parametrize("data", [b"", b"not a PNG file at all", gradient_rgb()[:60],
                                  corrupt_crc(gradient_rgb())])
def test_decoding_errors_carry_the_codecs_number_and_the_programs_words(tmp_path, data):
    source = tmp_path / "in.png"
    source.write_bytes(data)
    report = subprocess.run([program("kolvexpng"), "-y", str(source), str(tmp_path / "out.png")],
                            stdout=subprocess.PIPE).stdout.decode()
    line = next(l for l in report.splitlines() if l.startswith("Decoding error"))
    with pytest.raises(kolvex.PngDecodeError) as raised:
        kolvex.optimize_png(data)
    assert str(raised.value) == line
    assert line.startswith(f"Decoding error {raised.value.code}: ")


def test_an_animation_is_the_programs_file(tmp_path):
    data = keyed_animation()
    out = kolvex.optimize_png(data, quick=True)
    assert out == program_png(tmp_path, data, ["-q"])
    assert pixels(out) == pixels(data)


def test_max_memory_refuses_a_large_image_from_its_header(tmp_path):
    large = png(1024, 1024, 0, 8, [bytes(1024)] * 1024)
    with pytest.raises(MemoryError):
        kolvex.optimize_png(large, quick=True, max_memory=1)
    assert kolvex.optimize_png(large, quick=True) == program_png(tmp_path, large, ["-q"])


def test_keepcolor_keeps_the_image():
    data = PNG_INPUTS["few colours"]
    assert pixels(kolvex.optimize_png(data, keepcolor=True)) == pixels(data)


@pytest.mark.parametrize("kwargs,error", [
    ({"keepchunks": ["tEXt", "toolong"]}, ValueError),
    ({"keepchunks": "te t"}, ValueError),
    ({"keepchunks": [1]}, TypeError),
    ({"filters": "0z"}, ValueError),
    ({"filters": 3}, TypeError),
    ({"threads": -2}, ValueError),
    ({"max_memory": -1}, ValueError),
])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error):
        kolvex.optimize_png(gradient_rgb(), **kwargs)
