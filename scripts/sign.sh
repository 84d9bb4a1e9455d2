#!/usr/bin/env bash
# Signs the game's images (game.exe, DLLs) in place with the studio's code
# signing certificate, an Authenticode signature made by osslsigncode:
#
#   bash scripts/sign.sh --pkcs12 FILE --password-file FILE [--timestamp URL] IMAGE...
#
# --pkcs12         the certificate and its private key (a .pfx/.p12 file)
# --password-file  a file holding the PKCS#12 password on its one line; the
#                  password itself never appears on a command line
# --timestamp      an RFC 3161 time-stamping service, so the signature stays
#                  valid after the certificate expires (needs the network)
#
# Before anything is signed the certificate is read with openssl and refused
# when the password is wrong or it is not (or no longer) valid. Each image is
# then signed into a temporary file beside it and that file verified; only
# when every image has been signed and verified do the signed files replace
# the originals. On any failure no image is changed, a message says why and
# the exit code is non-zero. An image that is already signed gets its
# signature replaced.
set -euo pipefail

usage="usage: bash scripts/sign.sh --pkcs12 FILE --password-file FILE [--timestamp URL] IMAGE..."

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

pkcs12="" password_file="" timestamp=""
images=()
while (($# > 0)); do
  case $1 in
    --pkcs12|--password-file|--timestamp)
      (($# >= 2)) || { echo "$usage" >&2; exit 2; }
      case $1 in
        --pkcs12) pkcs12=$2 ;;
        --password-file) password_file=$2 ;;
        --timestamp) timestamp=$2 ;;
      esac
      shift 2 ;;
    --help|-h) echo "$usage"; exit 0 ;;
    --) shift; images+=("$@"); break ;;
    -*) echo "sign.sh: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
    *) images+=("$1"); shift ;;
  esac
done
if [[ -z $pkcs12 || -z $password_file || ${#images[@]} -eq 0 ]]; then
  echo "$usage" >&2
  exit 2
fi

for tool in osslsigncode openssl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (bash scripts/install-dependencies.sh)"
done
[[ -f $pkcs12 && -r $pkcs12 ]] || fail "no readable certificate file: $pkcs12"
[[ -f $password_file && -r $password_file ]] || fail "no readable password file: $password_file"
# openssl reads the first line of the file, osslsigncode all of it but a
# final line break: only a file of one line means the same password to both.
if (($(awk 'END { print NR }' "$password_file") > 1)) || grep -q $'\r' "$password_file"; then
  fail "the password file must hold the password alone, on one line without a carriage return: $password_file"
fi
for image in "${images[@]}"; do
  [[ -f $image && -r $image && -w $image ]] || fail "no writable image file: $image"
done

work=$(mktemp -d)
signed=()  # temporary signed files, one per image, removed unless moved into place
cleanup() {
  rm -rf "$work"
  ((${#signed[@]} == 0)) || rm -f "${signed[@]}"
}
trap cleanup EXIT

# The signer's certificate, read as osslsigncode will read it. OpenSSL 3 reads
# the older PKCS#12 encryptions (RC2, 3DES: Windows exports) only with its
# legacy provider, so that is the second try.
certificate=$work/certificate.pem
read_certificate() {
  openssl pkcs12 "$@" -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts \
    -out "$certificate" 2>"$work/openssl.log"
}
if ! read_certificate && ! read_certificate -legacy; then
  fail "cannot read $pkcs12: wrong password, or not a PKCS#12 file ($(tail -n 1 "$work/openssl.log"))"
fi
[[ -s $certificate ]] || fail "$pkcs12 holds no certificate"
subject=$(openssl x509 -in "$certificate" -noout -subject)
not_before=$(openssl x509 -in "$certificate" -noout -startdate | cut -d= -f2)
not_after=$(openssl x509 -in "$certificate" -noout -enddate | cut -d= -f2)
if ! openssl x509 -in "$certificate" -noout -checkend 0 >/dev/null; then
  fail "the certificate expired on $not_after ($subject): nothing signed"
fi
if (($(date -d "$not_before" +%s) > $(date +%s))); then
  fail "the certificate is not valid before $not_before ($subject): nothing signed"
fi

# Verification trusts the system's certificate authorities and the
# certificates in the PKCS#12 file itself, so that a studio's own (or a
# throw-away) root verifies too: what is checked is that each image carries
# an intact signature by this certificate.
trusted=$work/trusted.pem
openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys -out "$trusted" 2>/dev/null ||
  openssl pkcs12 -legacy -in "$pkcs12" -passin "file:$password_file" -nokeys -out "$trusted" 2>/dev/null ||
  fail "cannot read the certificates of $pkcs12"
[[ -r /etc/ssl/certs/ca-certificates.crt ]] && cat /etc/ssl/certs/ca-certificates.crt >>"$trusted"

sign_options=(-pkcs12 "$pkcs12" -readpass "$password_file" -h sha256)
[[ -z $timestamp ]] || sign_options+=(-ts "$timestamp")

for image in "${images[@]}"; do
  # Beside the image, so that replacing it is a rename within one file system.
  temporary=$(mktemp "$(dirname "$image")/.$(basename "$image").signing.XXXXXX")
  signed+=("$temporary")
  rm -f "$temporary"  # osslsigncode writes the file itself
  if ! osslsigncode sign "${sign_options[@]}" -in "$image" -out "$temporary" >"$work/sign.log" 2>&1; then
    cat "$work/sign.log" >&2
    fail "signing $image failed: no image changed"
  fi
  if ! osslsigncode verify -CAfile "$trusted" -in "$temporary" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "the signature of $image does not verify: no image changed"
  fi
  chmod --reference="$image" "$temporary"
done

for index in "${!images[@]}"; do
  mv -f "${signed[index]}" "${images[index]}"
  echo "signed ${images[index]} ($(stat -c %s "${images[index]}") bytes) as $subject"
done
signed=()
