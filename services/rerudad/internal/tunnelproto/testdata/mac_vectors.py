#!/usr/bin/env python3
"""Computes the tunnel key id and sign-in MACs for the fixed inputs of mac_test.cpp with the
standard library alone, so the C++ code is checked against a second implementation."""
import hashlib
import hmac
import struct

KEY_ID_LABEL = b"corvane-rerudad.v1 tunnel-key:"
AUTH_LABEL = b"corvane-rerudad.v1 client auth"
SERVER_LABEL = b"corvane-rerudad.v1 server accept"
PROTOCOL_NAME = b"corvane-rerudad.v1"

KEY = b"rtk_0f1e2d3c4b5a69788796a5b4c3d2e1f0"
SERVER_NONCE = bytes(range(0, 32))
CLIENT_NONCE = bytes(range(32, 64))
HELLO = (b'{"max_lanes":4,"max_proto":1,"min_proto":1,"ping_s":20,"server_nonce":"'
         + SERVER_NONCE.hex().encode() + b'","type":"hello"}')
SLOT, LANE, PROTO, VERSION = 7, 0, 1, b"0.8.0"
SESSION_ID, MAX_LANES = b"00112233aabbccdd", 4


def u32(n):
    return struct.pack(">I", n)


def mac(label, items):
    h = hmac.new(KEY, label, hashlib.sha256)
    for item in items:
        h.update(u32(len(item)))
        h.update(item)
    return h.hexdigest()


key_id = hashlib.sha256(KEY_ID_LABEL + KEY).digest()[:8].hex()
claim = [SERVER_NONCE, CLIENT_NONCE, u32(SLOT), u32(LANE), key_id.encode(), PROTOCOL_NAME,
         u32(PROTO), VERSION, hashlib.sha256(HELLO).digest()]
auth_mac = mac(AUTH_LABEL, claim)
auth_text = ('{"client_nonce":"%s","key_id":"%s","lane":%d,"mac":"%s","proto":%d,"slot":%d,'
             '"type":"auth","version":"%s"}' % (CLIENT_NONCE.hex(), key_id, LANE, auth_mac, PROTO,
                                               SLOT, VERSION.decode())).encode()
server_mac = mac(SERVER_LABEL, claim + [hashlib.sha256(auth_text).digest(), SESSION_ID,
                                        u32(MAX_LANES)])
print("key_id=" + key_id)
print("auth_mac=" + auth_mac)
print("auth_text=" + auth_text.decode())
print("server_mac=" + server_mac)
