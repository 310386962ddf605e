"""An independent reader and writer of the settings store file layout, for checking what the
programs write byte for byte: 8192 bytes; u16 version 2 at offset 0; 28 records of 282 bytes at
282 * n (n = 1..28), each {u16 name length, 22-byte UTF-16LE name, u16 data length, 256 bytes
of data}; all little-endian; the rest zero."""

import struct

PATH = "/opt/Veldmark/tavrinstore"
SIZE = 8192
RECORD = 282
RECORDS = 28


def empty_image():
    image = bytearray(SIZE)
    struct.pack_into("<H", image, 0, 2)
    return image


def records(image):
    """The records as (number, name, data) for every used record, checking the layout."""
    assert len(image) == SIZE, f"store is {len(image)} bytes"
    assert struct.unpack_from("<H", image, 0)[0] == 2, "store version is not 2"
    assert image[2:RECORD] == bytes(RECORD - 2), "header padding is not zero"
    assert image[RECORD * (RECORDS + 1):] == bytes(SIZE - RECORD * (RECORDS + 1)), "tail is not zero"
    found = []
    for n in range(1, RECORDS + 1):
        at = RECORD * n
        name_length = struct.unpack_from("<H", image, at)[0]
        data_length = struct.unpack_from("<H", image, at + 24)[0]
        assert name_length % 2 == 0 and name_length <= 22 and data_length <= 256, f"record {n} is malformed"
        if name_length:
            name = image[at + 2:at + 2 + name_length].decode("utf-16-le")
            assert image[at + 2 + name_length:at + 24] == bytes(22 - name_length), f"record {n} name padding"
            found.append((n, name, bytes(image[at + 26:at + 26 + data_length])))
    return found


def read_image():
    with open(PATH, "rb") as f:
        return f.read()


def values():
    """name -> data of the store file as it is now."""
    return {name: data for _, name, data in records(read_image())}


def put(image, n, name, data):
    at = RECORD * n
    encoded = name.encode("utf-16-le")
    struct.pack_into("<H", image, at, len(encoded))
    image[at + 2:at + 24] = encoded.ljust(22, b"\0")
    struct.pack_into("<H", image, at + 24, len(data))
    image[at + 26:at + 26 + len(data)] = data


def write(entries):
    """Writes a store holding the given name -> data entries in records 1, 2, ..."""
    image = empty_image()
    for n, (name, data) in enumerate(entries.items(), start=1):
        put(image, n, name, data)
    write_image(image)
    return bytes(image)


def write_image(image):
    with open(PATH, "wb") as f:
        f.write(image)


def u32(value):
    return struct.pack("<I", value)
