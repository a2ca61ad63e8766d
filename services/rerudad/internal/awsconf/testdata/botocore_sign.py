"""Signs one request with botocore's SigV4Auth and prints the headers it added, as JSON.

stdin: {"method", "url", "headers": [[name, value]...], "body", "access_key", "secret_key",
        "token", "region", "service", "time": "YYYYmmddTHHMMSSZ"}
"""
import datetime
import json
import sys
from unittest import mock
from urllib.parse import parse_qsl, urlsplit, urlunsplit

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.load(sys.stdin)
parts = urlsplit(spec["url"])
params = parse_qsl(parts.query, keep_blank_values=True)
url = urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))
request = AWSRequest(method=spec["method"], url=url, data=spec["body"].encode(), params=params)
for name, value in spec["headers"]:
    request.headers[name] = value
creds = Credentials(spec["access_key"], spec["secret_key"], spec["token"] or None)
when = datetime.datetime.strptime(spec["time"], "%Y%m%dT%H%M%SZ")
with mock.patch("botocore.auth.datetime") as fake:
    fake.datetime.utcnow.return_value = when
    SigV4Auth(creds, spec["service"], spec["region"]).add_auth(request)
print(json.dumps({k: request.headers.get(k) for k in
                  ("Authorization", "X-Amz-Date", "X-Amz-Security-Token")}))
