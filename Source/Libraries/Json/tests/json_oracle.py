#!/usr/bin/env python3
"""Python's json module as the reference for the streaming reader.

  json_oracle.py generate SEED COUNT   prints COUNT random documents, one hex-encoded per line
  json_oracle.py check FILE            reads the reader's events for those documents and compares
                                       them with a walk of json.loads' tree; prints each mismatch

The documents keep to the shapes a reader with one array flag walks exactly like a tree:
objects nest freely; arrays hold scalars and may end with one object.
"""
import json
import random
import sys
from decimal import Decimal

KEYLESS = "<keyless>"
NULL, STRING, BOOLEAN, INTEGER, FRACTION, ARRAY_START, ARRAY_END, OBJECT_START, OBJECT_END = range(1, 10)

ALPHABET = ['a', 'Z', '0', ' ', '"', '\\', '/', '\n', '\t', '\x01', '\x1f', '\x7f', '\u00e9', '\u65e5', '\U0001f600', ',', ':', '{', ']']


def random_text(rng):
    return ''.join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 6)))


def random_number(rng):
    choice = rng.randint(0, 5)
    if choice == 0:
        return str(rng.choice([2**63 - 1, -2**63, 0, -1, 10**18]))
    if choice == 1:
        return '%s%d.%s' % (rng.choice(['', '-']), rng.randint(0, 10**12), ''.join(rng.choice('0123456789') for _ in range(rng.randint(1, 5))))
    return str(rng.randint(-10**15, 10**15))


def random_scalar(rng):
    kind = rng.randint(0, 4)
    if kind == 0:
        return json.dumps(random_text(rng), ensure_ascii=rng.random() < 0.5)
    if kind == 1:
        return random_number(rng)
    return rng.choice(['true', 'false', 'null'])


def space(rng):
    return rng.choice(['', '', ' ', '\n  ', '\t'])


def random_object(rng, depth):
    members = []
    for _ in range(rng.randint(0, 5)):
        key = json.dumps(random_text(rng) or 'k', ensure_ascii=rng.random() < 0.5)
        roll = rng.random()
        if roll < 0.2 and depth < 4:
            value = random_object(rng, depth + 1)
        elif roll < 0.4:
            value = random_array(rng, depth)
        else:
            value = random_scalar(rng)
        members.append(key + space(rng) + ':' + space(rng) + value)
    return '{' + space(rng) + (',' + space(rng)).join(members) + space(rng) + '}'


def random_array(rng, depth):
    items = [random_scalar(rng) for _ in range(rng.randint(0, 4))]
    if depth < 4 and rng.random() < 0.3:
        items.append(random_object(rng, depth + 1))
    return '[' + (',' + space(rng)).join(items) + ']'


def events_of(value, key, out):
    """The events the reader reports for a decoded value, with decoded strings."""
    if isinstance(value, Members):
        out.append((OBJECT_START, key, None, 0))
        for member, inner in value:
            events_of(inner, member, out)
        out.append((OBJECT_END, KEYLESS, None, 0))
    elif isinstance(value, list):
        out.append((ARRAY_START, key, None, 0))
        for inner in value:
            events_of(inner, KEYLESS, out)
        out.append((ARRAY_END, KEYLESS, None, 0))
    elif isinstance(value, str):
        out.append((STRING, key, value, 0))
    elif value is None:
        out.append((NULL, key, None, 0))
    elif isinstance(value, bool):
        out.append((BOOLEAN, key, None, int(value)))
    elif isinstance(value, Decimal):
        out.append((FRACTION, key, None, int(value)))
    else:
        out.append((INTEGER, key, None, value))


class Members(list):
    """An object's members in text order, duplicates kept (the reader reports each)."""


def decode_raw(raw):
    return json.loads('"' + raw + '"')


def generate(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        document = random_object(rng, 0)
        json.loads(document)  # every generated document is valid JSON
        print(document.encode().hex())


def check(path):
    """FILE holds, per document: 'DOC hex', 'EV kind xKEYHEX xSTRINGHEX|- value' lines, 'END status'."""
    mismatches = 0
    documents = 0
    with open(path) as lines:
        document, events = None, []
        for line in lines:
            fields = line.split()
            if fields[0] == 'DOC':
                document, events = bytes.fromhex(fields[1]).decode(), []
            elif fields[0] == 'EV':
                string = None if fields[3] == '-' else decode_raw(bytes.fromhex(fields[3][1:]).decode())
                key = bytes.fromhex(fields[2][1:]).decode()
                key = key if key == KEYLESS else decode_raw(key)
                events.append((int(fields[1]), key, string, int(fields[4])))
            else:
                documents += 1
                tree = json.loads(document, parse_float=Decimal, object_pairs_hook=Members)
                expected = []
                events_of(tree, KEYLESS, expected)
                expected_status = 0x105 if any(e[0] == FRACTION for e in expected) else 0
                if events != expected or int(fields[1]) != expected_status:
                    mismatches += 1
                    print('MISMATCH', document.encode().hex(), 'got', events, 'status', fields[1], 'expected', expected)
    print('CHECKED', documents)
    return 1 if mismatches else 0


if __name__ == '__main__':
    if sys.argv[1] == 'generate':
        generate(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit(check(sys.argv[2]))
