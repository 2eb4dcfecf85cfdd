#!/usr/bin/env python3
"""Converts Wycheproof ECDSA (P1363) and ECDH test files to the line format of the curve tests.

Usage: wycheproof_ec.py ecdsa|ecdh INPUT.json OUTPUT.txt

ECDSA lines:  key <x||y hex>  then  <tcId> <valid|invalid|acceptable> <msg hex> <sig hex>
ECDH lines:   <tcId> <result> <private hex> <point hex> <shared hex>
Points are written in the library's forms: x||y, or x followed by a byte 0/1 (y's parity) for
a compressed point; other encodings are kept as they are (the library refuses their length).
ECDH keys given as DER SubjectPublicKeyInfo are taken only when they name the test's curve by
its OID; groups with other parameters test ASN.1 handling the library does not have.
"""
import json
import sys


def der_items(data):
    """Splits DER bytes into (tag, content) pairs; None when the encoding is broken."""
    items, i = [], 0
    while i < len(data):
        if i + 2 > len(data):
            return None
        tag, length = data[i], data[i + 1]
        i += 2
        if length & 0x80:
            n = length & 0x7F
            if n == 0 or n > 2 or i + n > len(data):
                return None
            length = int.from_bytes(data[i:i + n], "big")
            i += n
        if i + length > len(data):
            return None
        items.append((tag, data[i:i + length]))
        i += length
    return items


CURVE_OIDS = {
    "brainpoolP256r1": bytes.fromhex("2b2403030208010107"),
    "secp256r1": bytes.fromhex("2a8648ce3d030107"),
}


def spki_point(der, curve):
    outer = der_items(der)
    if not outer or len(outer) != 1 or outer[0][0] != 0x30:
        return None
    inner = der_items(outer[0][1])
    if not inner or len(inner) != 2 or inner[0][0] != 0x30 or inner[1][0] != 0x03:
        return None
    alg = der_items(inner[0][1])
    if not alg or len(alg) != 2 or alg[1] != (0x06, CURVE_OIDS[curve]):
        return None
    bits = inner[1][1]
    if not bits or bits[0] != 0:
        return None
    return bits[1:]


def library_point(point, length):
    if len(point) == 2 * length + 1 and point[0] == 4:
        return point[1:]
    if len(point) == length + 1 and point[0] in (2, 3):
        return point[1:] + bytes([point[0] - 2])
    return point


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("ecdsa", "ecdh"):
        print(__doc__)
        return 2
    kind, src, dst = sys.argv[1:]
    doc = json.load(open(src))
    out = ["# Converted by scripts/wycheproof_ec.py from Wycheproof " + src.split("/")[-1],
           "# Licence: LICENSE.wycheproof"]
    for group in doc["testGroups"]:
        if kind == "ecdsa":
            key = group["publicKey"]
            length = (key["keySize"] + 7) // 8
            wx = bytes.fromhex(key["wx"]).rjust(length, b"\0")[-length:]
            wy = bytes.fromhex(key["wy"]).rjust(length, b"\0")[-length:]
            out.append("key " + (wx + wy).hex())
            for t in group["tests"]:
                out.append("%d %s %s %s" % (t["tcId"], t["result"], t["msg"] or "-", t["sig"] or "-"))
        else:
            curve = group["curve"]
            length = 32
            for t in group["tests"]:
                raw = bytes.fromhex(t["public"])
                if group["encoding"] == "asn":
                    raw = spki_point(raw, curve)
                    if raw is None:
                        continue
                point = library_point(raw, length)
                out.append("%d %s %s %s %s" % (t["tcId"], t["result"], t["private"],
                                               point.hex() or "-", t["shared"] or "-"))
    open(dst, "w").write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
