#!/usr/bin/env python3
"""Writes the seed corpus of the VPD fuzz targets (vpd_pyrmend_fuzz/, vpd_pyrswap_fuzz/ beside this file).

Each seed is a fuzz input as tests/fuzz/vpd_fuzz.h reads it: the image (the whole buffer, erased NVM after
END), the field's data, then the control values in reverse order of their reading. Run it again after a
change of that layout; the fuzz runs add their own findings elsewhere (build-fuzz/corpus/).
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


def item(tag, content):
    return bytes([tag, len(content) & 0xFF, len(content) >> 8]) + content


def kw(key, data):
    return key.encode() + bytes([len(data)]) + data


def rv(length, prefix):
    """RV with the checksum of everything before its checksum byte, and length - 1 reserved bytes."""
    head = prefix + b"RV" + bytes([length])
    return b"RV" + bytes([length, (-sum(head)) & 0xFF]) + bytes(max(length, 1) - 1)


def image(text, ro, rw, extra=False):
    string = item(0x82, text.encode())
    keywords = b"".join(kw(k, v.encode()) for k, v in ro)
    if extra:
        keywords += kw("FG", b"lane-map") + kw("LC", b"B2") + kw("PG", b"07")
    rv_len = 1 + (-(len(keywords) + 4) % 4)  # VPD-R of length 1 mod 4 once RV is in
    area_len = len(keywords) + 3 + max(rv_len, 1)
    prefix = string + bytes([0x90, area_len & 0xFF, area_len >> 8]) + keywords
    vpdr = bytes([0x90, area_len & 0xFF, area_len >> 8]) + keywords + rv(rv_len, prefix)
    vpdw = item(0x91, b"".join(kw(k, v.encode()) for k, v in rw))
    return string + vpdr + vpdw + b"\x78"


def swapped(data):
    data = data + b"\x00" * (len(data) % 2)
    return b"".join(bytes([data[i + 1], data[i]]) for i in range(0, len(data), 2))


RO, RW = 4, 5
MINIMAL14 = bytes([0x82, 0, 0, 0x90, 4, 0, 0x52, 0x56, 1, 0x41, 0x91, 0, 0, 0x78])
MINIMAL11 = bytes([0x82, 0, 0, 0x90, 4, 0, 0x52, 0x56, 1, 0x41, 0x78])


def seed(buffer, img, capacity=None, edit=3, ftype=0, key="\0\0", length=0, data=b"", index=0):
    control = []
    if capacity is None:
        control.append(0)
    else:
        control += [1, capacity >> 8, capacity & 0xFF]
    control += [edit, ftype, ord(key[0]), ord(key[1])]
    if length > 0xFF:
        control += [1, length >> 8, length & 0xFF]
    else:
        control += [0, length]
    control += [index >> 8, index & 0xFF]
    img = img[:buffer] + b"\xff" * (buffer - len(img[:buffer]))
    return img + data + bytes(reversed(control))


def seeds(buffer, extra):
    full = image("Velok Quad Port Test Adapter",
                 [("PN", "VK-7357-01"), ("EC", "A1"), ("SN", "000000000000"), ("MN", "C41A"), ("V1", "x")],
                 [("V0", "spare"), ("RW", "    ")], extra)
    serial = b"VK2468013579"
    return {
        "minimal14": seed(buffer, MINIMAL14),
        "minimal11": seed(buffer, MINIMAL11),
        "blank": seed(buffer, b"\xff" * 4),
        "full": seed(buffer, full, index=3),
        "full-reversed": seed(buffer, swapped(full)),
        "full-small-capacity": seed(buffer, full, capacity=len(full) - 5),
        "full-large-capacity": seed(buffer, full, capacity=0xFFFF),
        "modify-serial": seed(buffer, full, edit=0, ftype=RO, key="SN", length=len(serial), data=serial),
        "modify-string": seed(buffer, full, edit=0, ftype=1, length=9, data=b"New name!"),
        "delete-part": seed(buffer, full, edit=1, ftype=RO, key="PN"),
        "delete-rw": seed(buffer, full, edit=1, ftype=RW, key="V0"),
        "create-ro": seed(buffer, full, edit=2, ftype=RO, key="V2", length=4, data=b"abcd"),
        "create-rw": seed(buffer, full, edit=2, ftype=RW, key="Y1", length=3, data=b"xyz"),
        "create-string": seed(buffer, MINIMAL14[3:], edit=2, ftype=1, length=5, data=b"Velok"),
        "modify-too-long": seed(buffer, full, edit=0, ftype=RO, key="SN", length=0x100, data=serial),
        # Once dropped while reported as created: an image without VPD-R has no RV for the keyword to precede.
        "create-ro-without-vpdr": seed(buffer, item(0x82, b"name") + b"\x78", edit=2, ftype=RO, key="V2", length=4,
                                       data=b"abcd"),
    }


for name, buffer, extra in (("vpd_pyrmend_fuzz", 512, False), ("vpd_pyrswap_fuzz", 1024, True)):
    folder = HERE / name
    folder.mkdir(exist_ok=True)
    for stem, content in seeds(buffer, extra).items():
        (folder / stem).write_bytes(content)
