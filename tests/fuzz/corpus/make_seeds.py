#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (one folder per target beside this file).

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


def write(name, corpus):
    folder = HERE / name
    folder.mkdir(exist_ok=True)
    for stem, content in corpus.items():
        (folder / stem).write_bytes(content)


def words(ws):
    return b"".join(bytes([w & 0xFF, w >> 8]) for w in ws)


# ---- 10 Gb NVM readers (prax_nvm_fuzz.cpp): 8 control bytes, then the NVM words.
def prax_nvm(func=0, pba_size=32, max_block=16, mask=0, offsets=(1, 2), nvm=()):
    return bytes([func, pba_size & 0xFF, pba_size >> 8, max_block & 0xFF, max_block >> 8, mask, *offsets]) + words(nvm)


def prax_image(pba_string=True):
    nvm = [0xFFFF] * 0x100
    nvm[0x03] = 0x80          # a section: its length, then its words
    nvm[0x80:0x84] = [3, 0x1111, 0x2222, 0x3333]
    nvm[0x15], nvm[0x16] = (0xFAFA, 0x50) if pba_string else (0x1234, 0x5678)
    nvm[0x50:0x56] = [6] + [int.from_bytes(b, "big") for b in (b"VK", b"13", b"57", b"-0", b"0A")]
    nvm[0x17] = 0x90          # iSCSI/FCoE block: boot flag, option ROM version
    nvm[0x90] = 0x0201
    nvm[0x27] = 0xA0          # alternative SAN MAC block with the WWN prefixes
    nvm[0xA0], nvm[0xA7], nvm[0xA8] = 1, 0x2000, 0x2001
    nvm[0x28] = 0xB0          # SAN MAC addresses of both functions
    nvm[0xB0:0xB6] = [0x1100, 0x3322, 0x5544, 0x1101, 0x3322, 0x5544]
    nvm[0x2C], nvm[0x33], nvm[0x30] = 0x0004, 0x0020, 0x00C0
    nvm[0x2D], nvm[0x2E] = 0x0001, 0x8010
    return nvm


write("prax_nvm_fuzz", {
    "blank": prax_nvm(nvm=[0xFFFF] * 0x40),
    "pba-string": prax_nvm(nvm=prax_image()),
    "pba-word": prax_nvm(func=3, nvm=prax_image(False)),
    "pba-short-buffer": prax_nvm(pba_size=5, max_block=2, nvm=prax_image()),
    "blocks-only": prax_nvm(mask=0x1F, offsets=(0, 0), nvm=prax_image()),
    "truncated": prax_nvm(nvm=prax_image()[:0x52]),
})


# ---- 40 Gb shadow RAM and capability list (ostra_nvm_fuzz.cpp): 12 control bytes, the answer's length and
# bytes, then the shadow-RAM words.
def ostra(flags=0, exponent=0, offset=0, count=16, length=None, elements=None, buffer=0x400, dev=False, answer=b"",
          sr=()):
    elements = len(answer) // 32 if elements is None else elements
    length = len(answer) if length is None else length
    control = bytes([flags | (4 if dev else 0), exponent]) + b"".join(
        v.to_bytes(2, "little") for v in (offset, count, length, elements, buffer, len(answer)))
    return control + answer + words(sr)


def capability(cap_id, number=0, logical=0, phys=0):
    return (cap_id.to_bytes(2, "little") + bytes([1, 0]) + number.to_bytes(4, "little") +
            logical.to_bytes(4, "little") + phys.to_bytes(4, "little") + bytes(16))


CAPS = b"".join(capability(*c) for c in ((0x0005, 0x0F), (0x0012, 1), (0x0013, 32, 0), (0x0040, 512, 64),
                                         (0x0041, 384, 0), (0x0042, 384, 0), (0x0043, 129, 0), (0x0046, 1),
                                         (0x00F1, 0, 0), (0x0051, 1, 0, 2)))
SR = [(0x1111 * (i % 16)) & 0xFFFF for i in range(0x900)]
SR[0x2F], SR[0x3E], SR[0x3F] = 0x0600, 0x0800, 0x1234

write("ostra_nvm_fuzz", {
    "register-path": ostra(offset=0x10, count=32, sr=SR),
    "command-path": ostra(flags=1, offset=0x7F0, count=0x20, sr=SR),
    "blank-nvm": ostra(flags=2, sr=SR[:0x40]),
    "larger-size": ostra(flags=1, exponent=3, offset=0x800, count=0x900, sr=SR),
    "func-capabilities": ostra(answer=CAPS, sr=SR[:0x40]),
    "dev-capabilities": ostra(dev=True, answer=CAPS, buffer=0x100, sr=SR[:0x40]),
    "capabilities-overcounted": ostra(answer=CAPS, elements=0xFFFF, length=0xFFFF, buffer=0x1F, sr=SR[:0x40]),
    "largest-size": ostra(flags=1, exponent=7, offset=0xFFF0, count=0x20, sr=SR),
    "largest-size-register-path": ostra(exponent=7, offset=0x7FF8, count=0x10, sr=SR),
})


# ---- mailbox messages (vadre_tlv_fuzz.cpp): a table byte (0 PF, 1 PF IOV, 2 VF), then the message's dwords.
def attr(attr_id, payload):
    return (attr_id | len(payload) << 20).to_bytes(4, "little") + payload + bytes(-len(payload) % 4)


def message(table, msg_id, *attrs):
    body = b"".join(attrs)
    return bytes([table]) + (msg_id | 0x10000 | len(body) << 20).to_bytes(4, "little") + body


MAC = bytes([0x02, 0x11, 0x22, 0x33, 0x44, 0x55])
TEST = (attr(1, b"velok mailbox\0"), attr(2, MAC), attr(3, b"\x07"), attr(4, b"\x34\x12"),
        attr(5, (0x89ABCDEF).to_bytes(4, "little")), attr(6, (0x0123456789ABCDEF).to_bytes(8, "little")),
        attr(7, b"\xff"), attr(9, (-5 & 0xFFFFFFFF).to_bytes(4, "little")), attr(11, bytes(range(8))))
write("vadre_tlv_fuzz", {
    "test-vf": message(2, 0, *TEST),
    "test-nested": message(1, 0, attr(12, b"".join(TEST[:4])), attr(13, bytes(4))),
    "mac-vlan": message(1, 2, attr(0, bytes(4)), attr(1, b""), attr(2, MAC), attr(4, MAC)),
    "lport-state": message(2, 3, attr(0, b""), attr(1, b"\x01")),
    "lport-map": message(0, 0x100, attr(0, bytes(28)), attr(1, (0x00400010).to_bytes(4, "little"))),
    "update-pvid": message(0, 0x400, attr(13, (0x10064).to_bytes(4, "little"))),
    "unknown": message(0, 0x7FF, attr(3, b"\x01")),
    "empty": message(1, 1),
})


# ---- module 4's section chain (heln_sections_fuzz.cpp): the part's words.
def heln_part(word0=0x02, length=4, copies=1):
    part = [0xFFFF] * 1024
    part[0] = word0
    start = (word0 & 0x7F) * (8 if word0 & 0x80 else 4) + 1
    backup = 0
    for k, signature in enumerate((0x5746, 0x5753, 0x414D, 0x4F52, 0x464E)):
        if start + 2 >= len(part):
            break
        part[start + 1], part[start + 2] = copies << 8 | length, signature
        if k == 1:
            part[start + 5:start + 8] = [0x0211, 0x2233, 0x4455]
        if k < 3:
            backup += length * 4
            start += (copies + 1) * length * 4
        elif k == 3:
            start += length * 4 + backup
    return words(part)


write("heln_sections_fuzz", {
    "chain": heln_part(),
    "chain-long-offset": heln_part(word0=0x83, length=8, copies=0),
    "chain-past-end": heln_part(length=0xFF, copies=0xFF),
    "blank": b"\xff" * 64,
})


# ---- 100 Gb shadow RAM (lumo_nvm_fuzz.cpp): 6 control bytes, then the shadow-RAM words.
def lumo(flags=0, exponent=0, offset=0, count=16, sr=()):
    return bytes([flags, exponent]) + offset.to_bytes(2, "little") + count.to_bytes(2, "little") + words(sr)


write("lumo_nvm_fuzz", {
    "small": lumo(offset=0x3F, count=1, sr=SR[:0x200]),
    "sector-crossing": lumo(exponent=3, offset=0x7F0, count=0x40, sr=SR),
    "whole": lumo(exponent=2, count=0x800, sr=SR),
    "blank-nvm": lumo(flags=1, sr=SR[:0x40]),
    "largest-size": lumo(exponent=7, offset=0xFFF0, count=0x20, sr=SR),
})


# ---- 40 Gb flash map over a whole image (ostra_flashmap_fuzz.cpp): generation and revision bytes, 64 device
# words, then the image (a shadow-RAM bank of 64 KiB and the modules its pointers name).
def ostra_image(bank=0, structure=0x0100, pointers=None):
    sr = [0xFFFF] * 0x8000
    sr[0], sr[0x29], sr[0x2B] = 0x0040, 0x1040, structure
    for word, value in (pointers or {0x09: 0x8000 | (bank + 0x10000) // 4096, 0x0E: 0x8000 | (bank + 0x12000) // 4096,
                                     0x40: 0x8000 | (bank + 0x14000) // 4096, 0x41: 1}).items():
        sr[word] = value
    image = bytearray(b"\xff" * (bank + 0x15000))
    if bank:
        image[0:2] = b"\x00\x00"  # the first bank marked invalid
    image[bank:bank + 0x10000] = words(sr)
    return bytes(image)


def ostra_map(generation=0, revision=0, device=None, image=b""):
    device = device or [0x0040 if i == 0 else 0x1040 if i == 0x29 else 0x0100 if i == 0x2B else 0xFFFF
                        for i in range(64)]
    return bytes([generation, revision]) + words(device) + image


write("ostra_flashmap_fuzz", {
    "first-generation": ostra_map(image=ostra_image()),
    "soc-variant": ostra_map(generation=1, revision=1, image=ostra_image()),
    "flat": ostra_map(image=ostra_image(structure=0x4000, pointers={0x44: 0x8011, 0x42: 0x8000})),
    "second-bank": ostra_map(image=ostra_image(bank=0x10000)),
    "short": ostra_map(image=ostra_image()[:0x200]),
})


# ---- 10 Gb NVM checksum (prax_checksum_fuzz.cpp): a control byte (bit 0: the NVM ends with the input; bit 1:
# the device's word count is the largest), then the NVM words.
def prax_checksum_image(sections=((0x03, 0x80, 4), (0x07, 0x100, 8), (0x0F, 0x200, 2))):
    nvm = [0xFFFF] * 0x240
    nvm[0:0x3F] = [(0x1000 + 7 * i) & 0xFFFF for i in range(0x3F)]
    for pointer in range(0x03, 0x10):
        nvm[pointer] = 0
    for pointer, at, length in sections:
        nvm[pointer] = at
        nvm[at:at + length + 1] = [length] + [0x0101 * (k + 1) for k in range(length)]
    total = sum(nvm[0:0x3F])
    for pointer, at, length in sections:
        total += sum(nvm[at + 1:at + length + 1])
    nvm[0x3F] = (0xBABA - total) & 0xFFFF
    return nvm


write("prax_checksum_fuzz", {
    "valid": bytes([1]) + words(prax_checksum_image()),
    "no-sections": bytes([1]) + words(prax_checksum_image(sections=())),
    "erased-pointers": bytes([0]) + words([0xFFFF] * 0x40),
    "section-past-end": bytes([1]) + words(prax_checksum_image()[:0x204]),
    "section-over-checksum": bytes([1]) + words(prax_checksum_image(sections=((0x05, 0x3A, 0x10),))),
    "short": bytes([1]) + words(prax_checksum_image()[:0x20]),
    "image-on-larger-device": bytes([3]) + words(prax_checksum_image()[:0x104]),
})


# ---- 40 Gb update image checks (ostra_update_check_fuzz.cpp): 5 control bytes, 128 device words, the device
# modules' bytes, then pieces of the image (24-bit offset, 16-bit length, bytes).
def piece(at, data):
    return at.to_bytes(3, "little") + len(data).to_bytes(2, "little") + data


def ostra_update(control=0, flags=0x3F, fpa=(4, 2), image_fpa=None, soc=False, flat=False, header=b"\0" * 0x294,
                 device_bytes=b"\0" * 0x300, size=0x362000):
    sr = [0xFFFF] * 0x80
    sr[0], sr[0x29], sr[0x2B] = 0x0040, 0x1040, 0x4000 if flat else 0x0100
    sr[0x40], sr[0x41], sr[0x46], sr[0x47] = 0x8300, fpa[0], 0x8380, fpa[1]
    device = list(sr)
    image_sr = list(sr)
    if image_fpa is not None:
        image_sr[0x41], image_sr[0x47] = image_fpa
    # Signed modules: the analog ones (first generation), the option ROM, the PE image (SoC), the EMP image.
    modules = {0x05: (0x240000, 0x122000), 0x0B: (0x100000, 0x122000)}
    if soc:
        modules = {0x05: (0x010000, 0x138000), 0x0C: (0x148000, 0x138000), 0x0B: (0x280000, 0x138000)}
    elif not flat:
        modules[0x03], modules[0x04] = (0x20000, 0x2000), (0x22000, 0x2000)
    if flat:
        modules = {0x44: (0x100000, 0xAF000), 0x42: (0x200000, 0x200000)}
    pieces = b""
    for word, (at, length) in modules.items():
        image_sr[word] = 0x8000 | at // 4096
        header_at = at if word == 0x0B else at + length - 0x294
        pieces += piece(header_at, header)
    pieces = piece(0, words(image_sr)) + pieces
    control_bytes = bytes([control | (1 if soc else 0), flags]) + size.to_bytes(3, "little")
    return control_bytes + words(device) + len(device_bytes).to_bytes(2, "little") + device_bytes + pieces


LOWER_REVISION = b"\0" * 0x28 + b"\0\0\0\0" + b"\0" * (0x294 - 0x2C)
write("ostra_update_check_fuzz", {
    "first-generation": ostra_update(),
    "soc-variant": ostra_update(soc=True, size=0x3B8000),
    "free-areas-differ": ostra_update(flags=0x2, image_fpa=(4, 3)),
    "device-id-differs": ostra_update(flags=0x10, header=b"\0" * 0x284 + b"\x22\x5c" + b"\0" * 0xE),
    "security-revision-lower": ostra_update(flags=0x1, device_bytes=b"\x01" * 0x300),
    "security-revision-check-off": ostra_update(control=16, flags=0x1, device_bytes=b"\x01" * 0x300),
    "flat": ostra_update(flat=True, flags=0x3D, size=0x400000),
    "truncated": ostra_update(size=0x200000),
})


# ---- the core's combined-image path (combo_image_fuzz.cpp): 8 control bytes, 22 module rows, the CRC word,
# then pieces of the image (24-bit offset, 16-bit length, bytes).
def combo(switches=0, odd=0, window=0x2000, units=0x1000, crc_word=0x7F, crc=0x1234, modules=None, missing=(),
          other_size=()):
    modules = modules if modules is not None else {0: (0, 0x10000), 3: (0x10000, 0x2000), 5: (0x12000, 0x2000),
                                                   7: (0x20000, 0x10000), 15: (0x40000, 0x80000)}
    head = bytes([switches | odd << 5]) + window.to_bytes(2, "little") + units.to_bytes(2, "little")
    head += crc_word.to_bytes(2, "little") + b"\0"
    rows = b""
    for m in range(22):
        at, length = modules.get(m, (0, 0))
        row_flags = (1 if m in modules else 0) | (2 if m in missing else 0) | (4 if m in other_size else 0)
        rows += at.to_bytes(3, "little") + length.to_bytes(3, "little") + bytes([row_flags])
    pieces = piece(0, words([0x0040] + list(range(1, 0x40))))
    for m, (at, length) in modules.items():
        pieces += piece(at + 2, bytes([m, 0xA5, 0x5A, m]) * 4)
    return head + rows + crc.to_bytes(2, "little") + pieces


write("combo_image_fuzz", {
    "shared-image": combo(),
    "odd-size": combo(odd=1, modules={0: (0, 0x10001), 7: (0x20000, 0x1001)}),
    "skip-option-rom": combo(switches=1),
    "as-is": combo(switches=2),
    "not-shared": combo(switches=4),
    "crc-fails": combo(switches=8),
    "reads-back-wrong": combo(switches=16),
    "too-small": combo(units=0x800),
    "module-missing": combo(missing=(5,)),
    "size-differs": combo(other_size=(15,)),
    "no-modules": combo(modules={}),
})


# ---- vadre mailboxes (vadre_mbx_fuzz.cpp): the mailbox byte, the step count and steps, then the firmware's
# dwords as the mailbox's reads take them (control register, header, the window's data dwords).
def crc_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0xAC9A if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC = crc_table()


def crc_bytes(crc, dword, count):
    for b in range(count):
        crc = CRC[(crc ^ (dword >> (8 * b))) & 0xFF] ^ (crc >> 8)
    return crc


def pfvf_header(kind, head, tail, data=(), seed=0xFFFF):
    crc = seed
    for dword in data:
        crc = crc_bytes(crc, dword, 4)
    low = kind | tail << 4 | head << 8
    return low | crc_bytes(crc, low, 2) << 16, crc


def dwords(ds):
    return b"".join(d.to_bytes(4, "little") for d in ds)


def mailbox(kind, steps, answers, index=0, fpga=False):
    return bytes([kind | index << 2 | (0x80 if fpga else 0), len(steps)]) + bytes(steps) + dwords(answers)


CONNECT = 0x007F010C  # size 127, head 1
MESSAGE = [8 << 20 | 0x5, 0x1111, 0x2222]
DATA, _ = pfvf_header(0x8, 1, 4, MESSAGE)
SM_DATA = 1 << 12 | 4 | 1 << 16
write("vadre_mbx_fuzz", {
    "pf-connect": mailbox(0, [0, 0], [0, CONNECT, 0, 0]),
    "pf-receive": mailbox(0, [0, 0, 2], [0, CONNECT, 0, DATA] + MESSAGE, index=5),
    "pf-send": mailbox(0, [0, 1 | 1 << 2, 0, 1 | 3 << 2, 0, 2 | 8 << 2], [0, CONNECT, 0, DATA] + MESSAGE),
    "vf-receive": mailbox(1, [0, 0, 0], [0, CONNECT, 0, DATA] + MESSAGE),
    "vf-disconnect": mailbox(1, [0, 3, 0], [0, CONNECT, 8, 0x0000010D]),
    "pf-error": mailbox(0, [0, 0], [0, CONNECT, 0, 0x0000010E]),
    "send-too-long": mailbox(0, [0, 1 | 63 << 2], [0, CONNECT]),
    "sm-receive": mailbox(2, [0, 0, 0], [0, 0, 0, SM_DATA] + MESSAGE),
    "sm-fpga": mailbox(2, [0, 1 | 2 << 2, 0, 0], [0, 0, 0, 0, SM_DATA, 0] + MESSAGE, fpga=True),
    "sm-error": mailbox(2, [0, 0], [0, 1 << 28 | 1 << 12 | 1 | 1 << 16]),
})
