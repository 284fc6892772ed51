"""A throw-away certificate authority and server certificates made with the openssl CLI, for
tests of TLS connections. Clients trust the CA through SSL_CERT_FILE."""

import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(directory):
    """Writes ca.key and ca.pem into `directory`; returns the path of ca.pem."""
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
             "ca.pem", "-days", "2", "-subj", "/CN=zarn test CA", cwd=directory)
    return os.path.join(directory, "ca.pem")


def make_server_cert(directory, name, san):
    """A key and certificate signed by the CA of `directory` for the subjectAltName `san`
    (such as "DNS:localhost,IP:127.0.0.1"); returns (cert path, key path)."""
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
             f"{name}.csr", "-subj", f"/CN={name}", cwd=directory)
    ext = os.path.join(directory, f"{name}.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", ext,
             cwd=directory)
    return os.path.join(directory, f"{name}.pem"), os.path.join(directory, f"{name}.key")
