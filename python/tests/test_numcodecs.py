"""The numcodecs codec: framing, configuration, Zarr arrays, and the lookup
by id through the entry point in a process that never imported vorken."""

import json
import os
import struct
import subprocess
import sys

import numcodecs
import numpy as np
import pytest
import zarr

import vorken
import vorken.numcodecs
from conftest import runprogram, synthetic
from vorken.numcodecs import Vorken


def frame(dtypecode, shape, files):
    """The stack frame as the module's documentation lays it out."""
    return (b"VKST" + bytes([dtypecode, len(shape), 0, 0]) + b"".join(struct.pack("<Q", s) for s in shape)
            + b"".join(struct.pack("<Q", len(f)) for f in files) + b"".join(files))


def test_a_2d_chunk_is_the_programs_file(tmp_path):
    codec = Vorken(pred=4, wm=(1, 7, 512))
    for image in (synthetic((30, 41), 8), synthetic((30, 41), 13)):
        data = codec.encode(image)
        assert data == vorken.compress(image, pred=4, wm=(1, 7, 512))
        (tmp_path / "chunk.cdf").write_bytes(data)
        assert runprogram("d", tmp_path / "chunk.cdf", tmp_path / "chunk.pgm")[0] == 0
        back = codec.decode(data)
        assert back.dtype == image.dtype
        np.testing.assert_array_equal(back, image)


def test_stacks_and_uint16_chunks_of_few_bits_are_framed():
    codec = Vorken()
    cube = synthetic((6 * 20, 17), 12).reshape(2, 3, 20, 17)
    images = cube.reshape(6, 20, 17)
    data = codec.encode(cube)
    assert data == frame(2, cube.shape, [vorken.compress(i) for i in images])
    back = codec.decode(data)
    assert back.dtype == np.dtype("<u2") and back.shape == cube.shape
    np.testing.assert_array_equal(back, cube)

    low = synthetic((20, 17), 5).astype(np.uint16)  # 5 bits in a uint16 chunk: a stack of one
    data = codec.encode(low)
    assert data == frame(2, low.shape, [vorken.compress(low)])
    assert codec.decode(data).dtype == np.uint16
    np.testing.assert_array_equal(codec.decode(data), low)

    big = synthetic((20, 17), 11).astype(">u2")
    data = codec.encode(big)
    assert data == frame(3, big.shape, [vorken.compress(big)])
    assert codec.decode(data).dtype == np.dtype(">u2")
    np.testing.assert_array_equal(codec.decode(data), big)

    thin = synthetic((4 * 9, 6), 3).reshape(4, 9, 6)  # uint8 stack
    np.testing.assert_array_equal(codec.decode(codec.encode(thin)), thin)


def test_decode_into_out():
    codec = Vorken()
    cube = synthetic((3 * 10, 12), 10).reshape(3, 10, 12)
    data = codec.encode(cube)
    out = np.zeros_like(cube)
    assert codec.decode(data, out) is out  # straight into the caller's array
    np.testing.assert_array_equal(out, cube)
    flat = bytearray(cube.nbytes)  # numcodecs' other convention: any buffer of the right size
    codec.decode(data, flat)
    assert bytes(flat) == cube.tobytes()
    image = synthetic((10, 12), 8)
    out = np.zeros(120, np.uint8)
    codec.decode(codec.encode(image), out)
    np.testing.assert_array_equal(out.reshape(10, 12), image)


def test_configuration_round_trips_through_json_and_the_registry():
    codec = Vorken(bpp=12, pred=3, evol=5, trigger=100, maxclen=20, wm=(1, 8, 1024))
    config = json.loads(json.dumps(codec.get_config()))
    assert config == dict(id="vorken", bpp=12, pred=3, evol=5, trigger=100, maxclen=20, wm=[1, 8, 1024],
                          check=False)
    again = numcodecs.get_codec(config)
    assert isinstance(again, Vorken) and again == codec
    image = synthetic((16, 16), 9)
    assert again.encode(image) == vorken.compress(image, bpp=12, pred=3, evol=5, trigger=100, maxclen=20,
                                                  wm=(1, 8, 1024))
    assert Vorken.from_config(dict(bpp=None)) == Vorken()  # the configuration of an array written before check
    assert numcodecs.get_codec(dict(id="vorken", check=True)) == Vorken(check=True) != Vorken()


@pytest.mark.parametrize("config,error,message", [
    (dict(bpp=17), ValueError, "bpp must be 1 to 16 or None, not 17"),
    (dict(bpp=0), ValueError, "not 0"),
    (dict(pred=99), vorken.VorkenError, "-pred arg out of range|pred<MINpred"),
    (dict(evol=2), vorken.VorkenError, "evol value obsolete"),
    (dict(trigger=5), vorken.VorkenError, "trigger%10"),
    (dict(maxclen=0), vorken.VorkenError, "maxclen<=bpp"),
    (dict(bpp=12, maxclen=12), vorken.VorkenError, "maxclen<=bpp"),
    (dict(wm=(0, 6, 3)), vorken.VorkenError, "1<<ceil_log_2"),
    (dict(wm=(7, 6, 2048)), vorken.VorkenError, "wmistart"),
    (dict(wm=(0, 6)), ValueError, "three integers"),
])
def test_bad_configurations_are_refused_when_the_codec_is_made(tmp_path, config, error, message):
    with pytest.raises(error, match=message):
        Vorken(**config)
    with pytest.raises(error, match=message):  # before Zarr has written the array's metadata
        zarr.open_array(str(tmp_path / "bad.zarr"), mode="w", shape=(8, 8), chunks=(8, 8), dtype="u1",
                        compressor=Vorken(**config))
    assert not (tmp_path / "bad.zarr").exists()


def test_check_writes_the_trailer_and_requires_it_on_decode(tmp_path):
    image, stack = synthetic((40, 30), 12), synthetic((3 * 20, 30), 10).reshape(3, 20, 30)
    codec, plain = Vorken(check=True), Vorken()
    data = codec.encode(image)
    assert data == vorken.compress(image, check=True) and vorken.info(data)["check"]
    np.testing.assert_array_equal(codec.decode(data), image)
    np.testing.assert_array_equal(codec.decode(codec.encode(stack)), stack)
    # A chunk without the trailer, and one whose flipped bit came with a
    # destroyed tail, read back silently without check; with it they fail.
    for damaged in (plain.encode(image), _flipped(data, 40, b"\0")):
        plain.decode(damaged)
        with pytest.raises(vorken.VorkenError, match="error decompressing image"):
            codec.decode(damaged)
    with pytest.raises(vorken.VorkenError, match="error decompressing image"):
        codec.decode(plain.encode(stack))
    z = zarr.open_array(str(tmp_path / "c.zarr"), mode="w", shape=image.shape, chunks=(20, 30), dtype="u2",
                        compressor=codec)
    z[...] = image
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "c.zarr"), mode="r")[...], image)
    chunk = tmp_path / "c.zarr" / "1.0"
    chunk.write_bytes(_flipped(chunk.read_bytes(), 200))
    with pytest.raises(vorken.VorkenError, match="error decompressing image"):
        zarr.open_array(str(tmp_path / "c.zarr"), mode="r")[...]


def _flipped(data, at, appended=b""):
    damaged = bytearray(data)
    damaged[at] ^= 0x04
    return bytes(damaged) + appended


@pytest.mark.parametrize("chunk,error,message", [
    (np.zeros((4, 4), np.float32), TypeError, "uint8 and uint16 chunks, not float32"),
    (np.zeros((4, 4), np.int16), TypeError, "not int16"),
    (np.zeros((4, 4), bool), TypeError, "not bool"),
    (np.zeros(16, np.uint8), ValueError, "two or more dimensions"),
    (np.zeros((4, 0), np.uint8), ValueError, "empty image"),
])
def test_other_chunks_are_refused(chunk, error, message):
    with pytest.raises(error, match=message):
        Vorken().encode(chunk)


def test_damaged_frames_are_refused():
    data = Vorken().encode(synthetic((2 * 8, 8), 10).reshape(2, 8, 8))
    for damaged, message in [(data[:6], "6 bytes"), (data[:20], "shape cut short"),
                             (data[:40], "lengths cut short"), (data[:-1], "do not add up"),
                             (data + b"\0", "do not add up"), (data[:4] + b"\x09" + data[5:], "dtype code 9")]:
        with pytest.raises(ValueError, match="damaged vorken stack: .*" + message):
            Vorken().decode(damaged)
    with pytest.raises(vorken.VorkenError, match="bad CDF header"):
        Vorken().decode(b"not a compressed chunk at all")


@pytest.mark.parametrize("dtype,bpp,chunks,order", [
    ("u1", 8, (16, 24), "C"), ("u2", 12, (16, 24), "C"), ("u2", 16, (3, 16, 24), "C"), ("u1", 1, (2, 16, 24), "C"),
    (">u2", 10, (16, 24), "C"), ("u2", 12, (16, 24), "F"), ("u1", 7, (3, 16, 24), "F")])
def test_zarr_round_trip(tmp_path, dtype, bpp, chunks, order):
    shape = (5, 40, 50) if len(chunks) == 3 else (40, 50)  # edge chunks are partly outside
    data = synthetic((int(np.prod(shape[:-1])), shape[-1]), bpp).reshape(shape).astype(dtype)
    z = zarr.open_array(str(tmp_path / "a.zarr"), mode="w", shape=shape, chunks=chunks, dtype=dtype,
                        compressor=Vorken(), order=order)
    z[...] = data
    z2 = zarr.open_array(str(tmp_path / "a.zarr"), mode="r")
    assert isinstance(z2.compressor, Vorken)
    np.testing.assert_array_equal(z2[...], data)
    np.testing.assert_array_equal(z2[..., 3:29, 7:45], data[..., 3:29, 7:45])  # partial chunks
    with open(tmp_path / "a.zarr" / ".zarray") as f:
        assert json.load(f)["compressor"]["id"] == "vorken"


def test_a_fresh_process_finds_the_codec_by_id(tmp_path):
    image = synthetic((40, 30), 12)
    z = zarr.open_array(str(tmp_path / "e.zarr"), mode="w", shape=image.shape, chunks=(20, 30), dtype="u2",
                        compressor=Vorken(pred=5))
    z[...] = image
    np.save(tmp_path / "expected.npy", image)
    script = """
import sys
import numpy as np, numcodecs, zarr
assert "vorken" not in sys.modules
codec = numcodecs.get_codec({"id": "vorken", "pred": 5})
assert type(codec).__module__ == "vorken.numcodecs", type(codec)
z = zarr.open_array(sys.argv[1], mode="r")
assert (z[...] == np.load(sys.argv[2])).all()
print(codec)
"""
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "e.zarr"), str(tmp_path / "expected.npy")],
                         capture_output=True, text=True, cwd=tmp_path, env=os.environ)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "Vorken(bpp=None, pred=5, evol=3, trigger=0, maxclen=26, wm=(0, 6, 2048), check=False)"
