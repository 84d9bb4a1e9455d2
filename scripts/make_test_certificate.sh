#!/usr/bin/env bash
# Makes a throw-away, self-signed code signing certificate for trying out
# scripts/sign.sh and for its tests; nothing signed with it is trusted anywhere.
#
#   bash scripts/make_test_certificate.sh FOLDER [--expired]
#
# Writes FOLDER/studio.p12 (certificate and key), FOLDER/password.txt (its
# password) and FOLDER/certificate.pem (the certificate alone, for
# `osslsigncode verify -CAfile`). Valid from now for two days, or with
# --expired for January 2020 only. FOLDER is created and must not exist yet.
set -euo pipefail

if (($# < 1 || $# > 2)) || { (($# == 2)) && [[ $2 != --expired ]]; }; then
  echo "usage: bash scripts/make_test_certificate.sh FOLDER [--expired]" >&2
  exit 2
fi
folder=$1
mkdir "$folder"
cd "$folder"

if (($# == 2)); then
  name="Throw-away Expired Studio"
  dates=(-startdate 20200101000000Z -enddate 20200201000000Z)
else
  name="Throw-away Studio"
  dates=(-days 2)
fi

# openssl ca, unlike openssl req, can set any validity, a past one included.
mkdir authority
touch authority/index.txt
echo 01 >authority/serial
cat >authority/config.cnf <<'EOF'
[ca]
default_ca = throwaway
[throwaway]
database = authority/index.txt
new_certs_dir = authority
serial = authority/serial
default_md = sha256
policy = any_name
x509_extensions = code_signing
[any_name]
commonName = supplied
[code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
EOF

openssl rand -hex 16 >password.txt
openssl req -new -newkey rsa:2048 -noenc -keyout key.pem -out request.csr -subj "/CN=$name" 2>/dev/null
openssl ca -batch -notext -config authority/config.cnf -selfsign -keyfile key.pem -in request.csr \
  -out certificate.pem "${dates[@]}" 2>/dev/null
openssl pkcs12 -export -inkey key.pem -in certificate.pem -name "$name" \
  -passout file:password.txt -out studio.p12
rm -rf authority key.pem request.csr
