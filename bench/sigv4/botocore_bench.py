#!/usr/bin/env python3
"""botocore's S3 signer on the request of sigv4_bench.cpp: prints microseconds per signature, the
best and the median of several trials, and the Authorization value. The request is built once; each
round signs it again, as botocore does before every send."""
import sys
import time

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    trials = 9
    request = AWSRequest(method="GET", url="https://bucket.s3.eu-central-1.amazonaws.com/",
                         params={"list-type": "2", "max-keys": "1000",
                                 "continuation-token":
                                     "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="})
    request.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    auth = S3SigV4Auth(Credentials("AKIAIOSFODNN7EXAMPLE",
                                   "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
                       "s3", "eu-central-1")

    def sign():
        # add_auth, at the benchmark's fixed instant.
        request.context["timestamp"] = "20261215T052103Z"
        auth._modify_request_before_signing(request)
        canonical = auth.canonical_request(request)
        signature = auth.signature(auth.string_to_sign(request, canonical), request)
        auth._inject_signature_to_request(request, signature)

    for _ in range(1000):
        sign()
    figures = []
    for _ in range(trials):
        start = time.perf_counter()
        for _ in range(rounds):
            sign()
        figures.append((time.perf_counter() - start) / rounds * 1e6)
    figures.sort()
    print("%.3f %.3f" % (figures[0], figures[len(figures) // 2]))
    print(request.headers["Authorization"])


if __name__ == "__main__":
    main()
