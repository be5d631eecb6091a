"""vorken.compress / decompress / info against the command-line program."""

import pickle

import numpy as np
import pytest

import vorken
from conftest import CORPUS, corpusimages, pgmbytes, programcompress, runprogram, switches, synthetic


@pytest.mark.parametrize("bpp", range(1, 17))
def test_every_depth_and_dtype_gives_the_programs_bytes_and_restores(tmp_path, bpp):
    image = synthetic((23, 37), bpp, seed=bpp)
    expected = programcompress(tmp_path, image, bpp)
    dtypes = [np.uint8, np.uint16] if bpp <= 8 else [np.uint16]
    for dtype in dtypes:
        data = vorken.compress(image.astype(dtype))  # bpp=None: the smallest depth, which is bpp here
        assert data == expected, dtype
        back = vorken.decompress(data)
        assert back.dtype == (np.uint8 if bpp <= 8 else np.uint16)
        np.testing.assert_array_equal(back, image)
        assert vorken.info(data)["bpp"] == bpp


PARAMS = [
    dict(pred=3, evol=5, trigger=500, maxclen=20, wm=(1, 8, 1024)),
    dict(pred=-1, evol=1, trigger=2000, maxclen=31, wm=(0, 0, 1)),
    dict(pred=0, wm=(15, 15, 67108864)),
]


@pytest.mark.parametrize("params", PARAMS, ids=["mixed", "extremes", "rarest-updates"])
def test_switches_and_explicit_depth_give_the_programs_bytes(tmp_path, params):
    for image, bpp in [(synthetic((40, 50), 8), 8), (synthetic((40, 50), 6).astype(np.uint16), 12)]:
        expected = programcompress(tmp_path, image, bpp, **params)
        data = vorken.compress(image, bpp=bpp, **params)
        assert data == expected
        header = vorken.info(data)
        assert header == dict(width=50, height=40, bpp=bpp, **{**dict(pred=8, evol=3, trigger=0, maxclen=26,
                                                                        wm=(0, 6, 2048), check=False), **params})
        np.testing.assert_array_equal(vorken.decompress(data), image)


def test_corpus_images_give_the_programs_bytes(tmp_path):
    names = ["parrot_2bit.pgm", "harmoniam_4bit.pgm", "kodim01.pgm", "mr_abdomen_12bit.pgm",
             "gc_2mass_k_16bit.pgm"]
    for name, (image, bpp) in zip(names, corpusimages(*names)):
        data = vorken.compress(image, bpp=bpp)
        code, message = runprogram("c", CORPUS / name, tmp_path / "c.cdf")
        assert code == 0, message
        assert data == (tmp_path / "c.cdf").read_bytes(), name
        np.testing.assert_array_equal(vorken.decompress(data), image)


def _base():
    return synthetic((61, 83), 12)


# Views of a C-contiguous 12-bit array: row-strided ones go to the library
# in place, the others through a temporary; all must code the same samples.
VIEWS = {
    "crop": lambda a: a[3:40, 5:60],
    "every-other-row": lambda a: a[::2],
    "rows-and-crop": lambda a: a[1::3, 7:],
    "one-row": lambda a: a[5:6],
    "one-column": lambda a: a[:, 3:4],
    "columns-apart": lambda a: a[:, ::2],
    "rows-reversed": lambda a: a[::-1],
    "columns-reversed": lambda a: a[:, ::-1],
    "transposed": lambda a: a.T,
    "fortran": np.asfortranarray,
    "big-endian": lambda a: a.astype(">u2"),
    "misaligned": lambda a: np.frombuffer(b"\0" + a.tobytes(), "u2", a.size, 1).reshape(a.shape),
    "broadcast-row": lambda a: np.broadcast_to(a[7], (9, a.shape[1])),
    "uint8-crop": lambda a: (a[10:50, 20:70] & 255).astype(np.uint8)[::2, 1:],
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_views_compress_as_their_contiguous_copies(view):
    v = view(_base())
    plain = np.ascontiguousarray(v, dtype=v.dtype.newbyteorder("="))
    assert vorken.compress(v) == vorken.compress(plain)
    assert vorken.compress(v, pred=2, bpp=12 if v.itemsize == 2 else 8) == \
        vorken.compress(plain, pred=2, bpp=12 if v.itemsize == 2 else 8)


OUTVIEWS = ["crop", "every-other-row", "one-column", "columns-apart", "rows-reversed", "transposed"]


@pytest.mark.parametrize("view", [VIEWS[k] for k in OUTVIEWS], ids=OUTVIEWS)
def test_decompress_into_views_writes_only_the_view(view):
    backing = np.full((61, 83), 7777, np.uint16)
    expected = backing.copy()
    target = view(backing)
    image = synthetic(target.shape, 12, seed=3)
    view(expected)[...] = image
    out = vorken.decompress(vorken.compress(image), out=target)
    assert out is target
    np.testing.assert_array_equal(backing, expected)


def test_decompress_into_big_endian_and_misaligned_arrays():
    image = synthetic((61, 83), 12)
    data = vorken.compress(image)
    big = np.zeros(image.shape, ">u2")
    vorken.decompress(data, out=big)
    np.testing.assert_array_equal(big, image)
    raw = bytearray(1 + image.nbytes)
    misaligned = np.frombuffer(raw, "u2", image.size, 1).reshape(image.shape)
    vorken.decompress(data, out=misaligned)
    np.testing.assert_array_equal(misaligned, image)


def test_buffers_other_than_numpy():
    image = synthetic((10, 12), 8)
    view = memoryview(image.tobytes()).cast("B", image.shape)
    assert vorken.compress(view) == vorken.compress(image)
    data = vorken.compress(image)
    for form in (bytearray(data), memoryview(data), np.frombuffer(data, np.uint8)):
        np.testing.assert_array_equal(vorken.decompress(form), image)
        assert vorken.info(form)["width"] == 12
    target = bytearray(image.size)
    vorken.decompress(data, out=memoryview(target).cast("B", image.shape))
    assert bytes(target) == image.tobytes()


@pytest.mark.parametrize("bpp", [1, 8, 9, 16])
@pytest.mark.parametrize("shape", [(1, 1), (1, 7), (7, 1)])
def test_one_pixel_rows_and_columns(tmp_path, bpp, shape):
    for value in (0, (1 << bpp) - 1):
        image = np.full(shape, value, np.uint16)
        data = vorken.compress(image, bpp=bpp)
        assert data == programcompress(tmp_path, image, bpp)
        np.testing.assert_array_equal(vorken.decompress(data), image)
    # A one-pixel image of value 0 takes the smallest depth, 1.
    assert vorken.info(vorken.compress(np.zeros((1, 1), np.uint8)))["bpp"] == 1


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_empty_image_is_refused(shape):
    with pytest.raises(ValueError, match=r"cannot code an empty image, shape \(%d, %d\)" % shape) as e:
        vorken.compress(np.zeros(shape, np.uint8))
    assert not isinstance(e.value, vorken.VorkenError)


IMAGE = np.zeros((4, 5), np.uint8)
DATA = vorken.compress(IMAGE)
BADCALLS = [
    (lambda: vorken.compress([[1, 2], [3, 4]]), TypeError, "needs a 2-D uint8 or uint16 array, not list"),
    (lambda: vorken.compress(None), TypeError, "not NoneType"),
    (lambda: vorken.compress(np.zeros((3, 3))), TypeError, "uint8 or uint16 samples, not float64"),
    (lambda: vorken.compress(np.zeros((3, 3), np.int16)), TypeError, "not int16"),
    (lambda: vorken.compress(np.zeros((3, 3), bool)), TypeError, "not bool"),
    (lambda: vorken.compress(np.zeros((3, 3), np.uint32)), TypeError, "not uint32"),
    (lambda: vorken.compress(np.zeros(5, np.uint8)), ValueError, r"2-D array \(height, width\), not 1-D"),
    (lambda: vorken.compress(np.zeros((2, 3, 4), np.uint16)), ValueError, "not 3-D"),
    (lambda: vorken.compress(IMAGE, bpp=0), ValueError, "bpp must be 1 to 16 or None, not 0"),
    (lambda: vorken.compress(IMAGE, bpp=17), ValueError, "not 17"),
    (lambda: vorken.compress(IMAGE, bpp=9), ValueError, "bpp 9 needs uint16 samples"),
    (lambda: vorken.compress(IMAGE, bpp="8"), TypeError, "bpp must be an integer, not str"),
    (lambda: vorken.compress(IMAGE, pred=2.0), TypeError, "pred must be an integer, not float"),
    (lambda: vorken.compress(IMAGE, maxclen=True), TypeError, "maxclen must be an integer, not bool"),
    (lambda: vorken.compress(IMAGE, wm=(1, 2)), TypeError, "wm must be a sequence of three integers"),
    (lambda: vorken.compress(IMAGE, wm=5), TypeError, "wm must be a sequence of three integers"),
    (lambda: vorken.compress(IMAGE, wm=(0, 6, None)), TypeError, "wminext must be an integer, not NoneType"),
    (lambda: vorken.compress(IMAGE, 8), TypeError, "incompatible function arguments"),
    (lambda: vorken.decompress("CDF"), TypeError, "needs a bytes-like object, not str"),
    (lambda: vorken.info(17), TypeError, "needs a bytes-like object, not int"),
    (lambda: vorken.decompress(memoryview(DATA + DATA)[::2]), ValueError, "one contiguous block"),
    (lambda: vorken.decompress(DATA, out=np.zeros((5, 4), np.uint8)), ValueError,
     r"out has shape \(5, 4\), the image is \(4, 5\)"),
    (lambda: vorken.decompress(DATA, out=np.zeros((4, 5))), TypeError, "out must hold uint8 or uint16 samples"),
    (lambda: vorken.decompress(DATA, out=np.zeros(20, np.uint8)), ValueError, "out must be a 2-D array"),
    (lambda: vorken.decompress(DATA, out=[[0] * 5] * 4), TypeError, "out must be a 2-D uint8 or uint16 array"),
    (lambda: vorken.decompress(vorken.compress(IMAGE.astype(np.uint16), bpp=12), out=np.zeros((4, 5), np.uint8)),
     TypeError, "out must be uint16 for an image of 12 bits"),
]


@pytest.mark.parametrize("call,error,message", BADCALLS)
def test_wrong_arguments_raise_clear_errors(call, error, message):
    with pytest.raises(error, match=message) as e:
        call()
    assert not isinstance(e.value, vorken.VorkenError)


def test_read_only_out_is_refused_and_uint16_out_takes_any_depth():
    out = np.zeros((4, 5), np.uint8)
    out.setflags(write=False)
    with pytest.raises(ValueError, match="out is read-only"):
        vorken.decompress(DATA, out=out)
    image = synthetic((4, 5), 3)
    wide = vorken.decompress(vorken.compress(image), out=np.zeros((4, 5), np.uint16))
    np.testing.assert_array_equal(wide, image)


# Calls the program can express (a PGM of maxval 2**bpp - 1, the switches):
# the same message and code.
FAILURES = [
    ("sample-above-bpp", synthetic((9, 9), 8), 7, {}),
    ("sample-above-bpp-16", synthetic((9, 9), 12), 11, {}),
    ("trigger-step", synthetic((9, 9), 8), 8, dict(trigger=15)),
    ("maxclen-not-above-bpp", synthetic((9, 9), 8), 8, dict(maxclen=8)),
    ("wminext-not-power-of-two", synthetic((9, 9), 8), 8, dict(wm=(0, 6, 3))),
    ("obsolete-evol", synthetic((9, 9), 8), 8, dict(evol=2)),
    ("too-wide", np.zeros((1, 30001), np.uint8), 8, {}),
    ("too-high", np.zeros((30001, 1), np.uint8), 8, {}),
]


@pytest.mark.parametrize("image,bpp,params", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_coding_failures_carry_the_programs_message_and_code(tmp_path, image, bpp, params):
    (tmp_path / "f.pgm").write_bytes(pgmbytes(image, bpp))
    code, message = runprogram("c", tmp_path / "f.pgm", tmp_path / "f.cdf", *switches(**params))
    assert code != 0
    with pytest.raises(vorken.VorkenError) as e:
        vorken.compress(image, bpp=bpp, **params)
    assert (e.value.message, e.value.code) == (message, code)
    assert str(e.value) == message and isinstance(e.value, ValueError)
    again = pickle.loads(pickle.dumps(e.value))  # as Dask ships it from a worker
    assert (type(again), again.message, again.code) == (vorken.VorkenError, message, code)


def test_values_beyond_the_program_ranges_fail_as_the_library_does():
    cases = [(dict(pred=9), "pred<MINpred || pred>MAXpred"), (dict(pred=-2**70), "pred<MINpred || pred>MAXpred"),
             (dict(evol=np.int64(6)), "evol<MINevol || evol>MAXevol"),
             (dict(trigger=2**40), "trigger<MINtrigger || trigger>MAXtrigger"),
             (dict(maxclen=32), "maxclen<=bpp || maxclen>MAXmaxclen"),
             (dict(wm=[7, 6, 2048]), "wmistart<MINwmistart || wmistart>wmimax"),
             (dict(wm=(0, 16, 2048)), "wmimax>MAXwmimax"),
             (dict(wm=(0, 6, 0)), "wminext<MINwminext || wminext>MAXwminext")]
    for params, message in cases:
        with pytest.raises(vorken.VorkenError) as e:
            vorken.compress(IMAGE, **params)
        assert (e.value.message, e.value.code) == (message, 1), params


def _damaged():
    good = vorken.compress(synthetic((30, 40), 10))
    header = bytearray(good[:16])
    return {
        "empty": b"",
        "ten-bytes": good[:10],
        "not-cdf": b"P5\n1 1\n255\n\0" + bytes(16),
        "version-2": good[:3] + b"\x02" + good[4:],
        "cut-short": good[:len(good) // 2],
        "header-only": good[:16],
        "depth-0": bytes(header[:8]) + b"\0" + good[9:],
        "wmimax-16": bytes(header[:14]) + b"\x10" + good[15:],
        "depth-9-maxclen-9": bytes(header[:8]) + b"\x09" + good[9:12] + b"\x09" + good[13:],
    }


@pytest.mark.parametrize("name", _damaged().keys())
def test_damaged_data_fails_as_the_program_does(tmp_path, name):
    data = _damaged()[name]
    (tmp_path / "d.cdf").write_bytes(data)
    code, message = runprogram("d", tmp_path / "d.cdf", tmp_path / "d.pgm")
    assert code != 0
    with pytest.raises(vorken.VorkenError) as e:
        vorken.decompress(data)
    assert (e.value.message, e.value.code) == (message, code)
    if code in (1, 3):  # the header's own failures
        with pytest.raises(vorken.VorkenError) as e:
            vorken.info(data)
        assert (e.value.message, e.value.code) == (message, code)


def test_header_of_width_zero_restores_an_empty_array(tmp_path):
    data = bytearray(vorken.compress(synthetic((3, 4), 8))[:16])
    data[4:6] = b"\0\0"
    (tmp_path / "z.cdf").write_bytes(bytes(data))
    assert runprogram("d", tmp_path / "z.cdf", tmp_path / "z.pgm")[0] == 0
    back = vorken.decompress(bytes(data))
    assert back.shape == (3, 0) and back.dtype == np.uint8


def test_version():
    assert vorken.__version__.count(".") == 2


@pytest.mark.parametrize("bpp", [1, 8, 12, 16])
def test_check_gives_the_programs_bytes_and_catches_damage(tmp_path, bpp):
    image = synthetic((30, 40), bpp)
    if bpp > 8:
        image = image.astype(np.uint16)
    pgm, cdf = tmp_path / "in.pgm", tmp_path / "out.cdf"
    pgm.write_bytes(pgmbytes(image, bpp))
    code, message = runprogram("c", pgm, cdf, "-check")
    assert code == 0, message
    data = vorken.compress(image, bpp=bpp, check=True)
    assert data == cdf.read_bytes()
    assert data[:-16] == vorken.compress(image, bpp=bpp)
    assert vorken.info(data)["check"] and not vorken.info(data[:-16])["check"]
    np.testing.assert_array_equal(vorken.decompress(data), image)
    # A flip of the stream's last codeword bit and a cut into the trailer
    # fail as the program fails on them.
    flipped = bytearray(data)
    flipped[-17] ^= 0x80
    for damaged in (bytes(flipped), data[:-3]):
        (tmp_path / "d.cdf").write_bytes(damaged)
        code, message = runprogram("d", tmp_path / "d.cdf", tmp_path / "d.pgm")
        assert code == 4
        with pytest.raises(vorken.VorkenError) as e:
            vorken.decompress(damaged)
        assert (e.value.message, e.value.code) == (message, code)

    # A flip whose file also lost its trailer (a byte appended) reads back
    # silently as another image, unless the trailer is required, as
    # `vorken d -check` requires it; data without a trailer fails then too.
    appended = bytes(flipped) + b"\0"
    (tmp_path / "d.cdf").write_bytes(appended)
    assert runprogram("d", tmp_path / "d.cdf", tmp_path / "d.pgm")[0] == 0
    assert runprogram("d", tmp_path / "d.cdf", tmp_path / "d.pgm", "-check") == (4, "error decompressing image")
    for required in (appended, data[:-16]):
        with pytest.raises(vorken.VorkenError) as e:
            vorken.decompress(required, check=True)
        assert (e.value.message, e.value.code) == ("error decompressing image", 4)
    np.testing.assert_array_equal(vorken.decompress(data, check=True), image)


@pytest.mark.parametrize("bpp", [8, 12])
def test_index_gives_the_programs_bytes_and_decodes_on_threads(tmp_path, bpp):
    image = synthetic((300, 90), bpp)
    if bpp > 8:
        image = image.astype(np.uint16)
    pgm, cdf = tmp_path / "in.pgm", tmp_path / "out.cdf"
    pgm.write_bytes(pgmbytes(image, bpp))
    code, message = runprogram("c", pgm, cdf, "-index", "-check")
    assert code == 0, message
    data = vorken.compress(image, bpp=bpp, index=True, check=True)
    assert data == cdf.read_bytes()
    plain = vorken.compress(image, bpp=bpp, check=True)
    assert data[: len(plain)] == plain and vorken.info(data)["check"]
    for threads in (0, 1, 2, 5):
        np.testing.assert_array_equal(vorken.decompress(data, threads=threads), image)
    with pytest.raises(ValueError):
        vorken.decompress(data, threads=-1)
