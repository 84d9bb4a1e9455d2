#!/usr/bin/env bash
# Makes a throw-away, self-signed code signing certificate for trying out
# scripts/sign.sh and for its tests; nothing signed with it is trusted anywhere.
#
#   bash scripts/make_test_certificate.sh FOLDER [--expired | --not-yet-valid | --legacy]
#
# Writes FOLDER/studio.p12 (certificate and key), FOLDER/password.txt (its
# password) and FOLDER/certificate.pem (the certificate alone, for
# `osslsigncode verify -CAfile`), readable by their owner alone. Valid from
# now for two days; --expired: January 2020 only; --not-yet-valid: from a
# year after now; --legacy: valid now, but its PKCS#12 file encrypted the
# older way (RC2 and 3DES), as older Windows exports are. FOLDER is created
# and must not exist yet.
set -euo pipefail

if (($# < 1 || $# > 2)) || { (($# == 2)) && [[ $2 != --expired && $2 != --not-yet-valid && $2 != --legacy ]]; }; then
  echo "usage: bash scripts/make_test_certificate.sh FOLDER [--expired | --not-yet-valid | --legacy]" >&2
  exit 2
fi
kind=${2:-}
umask 077
folder=$1
mkdir -- "$folder"
cd -- "$folder"

name="Throw-away Studio"
dates=(-days 2)
export_options=()
case $kind in
  --expired)
    name="Throw-away Expired Studio"
    dates=(-startdate 20200101000000Z -enddate 20200201000000Z) ;;
  --not-yet-valid)
    name="Throw-away Future Studio"
    dates=(-startdate "$(date -u -d '+1 year' +%Y%m%d%H%M%SZ)" -enddate "$(date -u -d '+2 years' +%Y%m%d%H%M%SZ)") ;;
  --legacy)
    export_options=(-legacy) ;;
esac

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
openssl pkcs12 -export "${export_options[@]}" -inkey key.pem -in certificate.pem -name "$name" \
  -passout file:password.txt -out studio.p12
rm -rf authority key.pem request.csr
