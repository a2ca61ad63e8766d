"""Verifies a service-account assertion with python3-jwt and prints its header and claims.

usage: verify_jwt.py PUBLIC_KEY_PEM AUDIENCE < JWT
"""
import json
import sys

import jwt

token = sys.stdin.read().strip()
with open(sys.argv[1], encoding="utf-8") as f:
    public_key = f.read()
claims = jwt.decode(token, public_key, algorithms=["RS256"], audience=sys.argv[2])
print(json.dumps({"header": jwt.get_unverified_header(token), "claims": claims}))
