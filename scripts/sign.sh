#!/usr/bin/env bash
# Signs the game's images (game.exe, DLLs) in place with the studio's code
# signing certificate, an Authenticode signature (SHA-256) made by
# osslsigncode:
#
#   bash scripts/sign.sh --pkcs12 FILE --password-file FILE [--timestamp URL] [--] IMAGE...
#
# --pkcs12         the certificate and its private key (a .pfx/.p12 file)
# --password-file  a file holding the PKCS#12 password on its one line; the
#                  password itself never appears on a command line
# --timestamp      an RFC 3161 time-stamping service, so the signature stays
#                  valid after the certificate expires (needs the network)
#
# All or nothing: before anything is signed the certificate is read with
# openssl and refused when the password is wrong or it is not (or no longer)
# valid, and each image is looked at: a symbolic link, a file with other hard
# links, one owned by another user or one whose sections run past its end is
# refused. Each image is then signed into a temporary file beside it and that
# file verified; only when every image has been signed and verified, and none
# has changed since the start (size, time, contents), do the signed files
# replace the originals, keeping their mode and owner. On any failure, and on
# SIGINT, SIGTERM or SIGHUP at any point, no image is changed (those replaced
# already are put back), a message says why and the exit code is non-zero
# (1 on a failure, 2 on a usage error, 128 + the signal's number).
#
# A SIGKILL cannot be caught: it leaves temporary files beside the images
# (.NAME.signing.*) and, when it comes while the signed files replace the
# originals, some images signed and others not. The next run over the same
# images removes those files and signs every image again. Two runs over one
# folder at once are not allowed: the second stops at once.
set -euo pipefail

usage="usage: bash scripts/sign.sh --pkcs12 FILE --password-file FILE [--timestamp URL] [--] IMAGE..."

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

for tool in osslsigncode openssl flock sha256sum; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (bash scripts/install-dependencies.sh)"
done
[[ -f $pkcs12 && -r $pkcs12 ]] || fail "no readable certificate file: $pkcs12"
[[ -f $password_file && -r $password_file ]] || fail "no readable password file: $password_file"
# openssl reads the first line of the file, osslsigncode all of it but a
# final line break: only a file of one line means the same password to both.
if (($(awk 'END { print NR }' "$password_file") > 1)) || grep -q $'\r' -- "$password_file"; then
  fail "the password file must hold the password alone, on one line without a carriage return: $password_file"
fi
for secret in "$pkcs12" "$password_file"; do
  mode=$(stat -c %a -- "$secret")
  if ((8#$mode & 8#077)); then
    echo "sign.sh: warning: $secret can be read by other users (mode $mode): chmod 600 it" >&2
  fi
done

# Each image by its absolute path: a name starting with "-" is then never
# read as an option, and its folder is known.
for index in "${!images[@]}"; do
  image=${images[index]}
  [[ ! -L $image ]] || fail "$image is a symbolic link: name the file it points to ($(readlink -f -- "$image"))"
  [[ -f $image && -r $image && -w $image ]] || fail "no writable image file: $image"
  links=$(stat -c %h -- "$image")
  ((links == 1)) || fail "$image has $links hard links: signing replaces the file, which would part them; sign a copy"
  if (($(id -u) != 0)) && [[ $(stat -c %u -- "$image") != "$(id -u)" ]]; then
    fail "$image belongs to another user: a signed copy would belong to you; sign it as its owner"
  fi
  images[index]=$(realpath -s -- "$image")
  [[ -w $(dirname -- "${images[index]}") ]] || fail "cannot write beside $image (the signed copy is made there)"
done
for ((first = 0; first < ${#images[@]}; ++first)); do
  for ((second = first + 1; second < ${#images[@]}; ++second)); do
    [[ ! ${images[first]} -ef ${images[second]} ]] || fail "${images[first]} is named twice"
  done
done

# A file whose sections run past its end was cut short (or is still being
# written): signing would seal a broken image.
/usr/bin/python3 - "${images[@]}" <<'EOF' || exit 1
import os
import sys
try:
    import pefile
except ImportError:
    sys.exit("sign.sh: /usr/bin/python3 with pefile is needed (bash scripts/install-dependencies.sh)")
for path in sys.argv[1:]:
    size = os.path.getsize(path)
    try:
        image = pefile.PE(path, fast_load=True)
    except pefile.PEFormatError as error:
        sys.exit("sign.sh: %s is not a Windows image (%s): nothing signed" % (path, error))
    for section in image.sections:
        end = section.PointerToRawData + section.SizeOfRawData
        if section.SizeOfRawData and end > size:
            name = section.Name.rstrip(b"\0").decode("ascii", "replace")
            sys.exit("sign.sh: %s is cut short: its section %s runs to byte %d of a %d-byte file: nothing signed"
                     % (path, name, end, size))
EOF

# One run per folder at a time; what an earlier run killed by SIGKILL left
# beside these images goes.
declare -A locked=()
for image in "${images[@]}"; do
  folder=$(dirname -- "$image")
  [[ -z ${locked[$folder]:-} ]] || continue
  exec {lock}<"$folder"
  flock -n "$lock" || fail "another sign.sh is signing in $folder"
  locked[$folder]=$lock
done
for image in "${images[@]}"; do
  stale_prefix="$(dirname -- "$image")/.$(basename -- "$image").signing."
  for stale in "$stale_prefix"*; do
    [[ $stale == "$stale_prefix"* && -f $stale && ! -L $stale ]] && rm -f -- "$stale"
  done
done

# Size, time and contents of each image as found: compared again before the
# signed files replace them.
state_of() {
  stat -c '%s %i %.9Y' -- "$1"
  sha256sum <"$1"
}
states=()
for image in "${images[@]}"; do
  states+=("$(state_of "$image")")
done

work=$(mktemp -d)
signed=()   # the temporary signed file of each image
backups=()  # a second name for each original while the signed files move in
finished=""
restore_and_clean() {
  trap '' INT TERM HUP
  if [[ -z $finished ]]; then
    for index in "${!backups[@]}"; do
      backup=${backups[index]} image=${images[index]}
      if [[ -e $backup && ! $backup -ef $image ]]; then
        mv -f -- "$backup" "$image"
      fi
    done
  fi
  rm -f -- "${signed[@]}" "${backups[@]}"
  rm -rf -- "$work"
}
trap restore_and_clean EXIT
for signal_name in INT TERM HUP; do
  # shellcheck disable=SC2064  # the number is meant to be fixed now
  trap "echo 'sign.sh: stopped by SIG$signal_name: no image changed' >&2; exit $((128 + $(kill -l "$signal_name")))" \
    "$signal_name"
done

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

for index in "${!images[@]}"; do
  image=${images[index]}
  # Beside the image, so that replacing it is a rename within one file system.
  temporary=$(mktemp -- "$(dirname -- "$image")/.$(basename -- "$image").signing.XXXXXX")
  signed[index]=$temporary
  rm -f -- "$temporary"  # osslsigncode writes the file itself
  if ! osslsigncode sign "${sign_options[@]}" -in "$image" -out "$temporary" >"$work/sign.log" 2>&1; then
    cat "$work/sign.log" >&2
    fail "signing $image failed: no image changed"
  fi
  if ! osslsigncode verify -CAfile "$trusted" -in "$temporary" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "the signature of $image does not verify: no image changed"
  fi
  chmod --reference="$image" -- "$temporary"
  chown --reference="$image" -- "$temporary"
done

for index in "${!images[@]}"; do
  if [[ $(state_of "${images[index]}") != "${states[index]}" ]]; then
    fail "${images[index]} changed while it was being signed (is something still writing it?): no image changed"
  fi
done

# Each original keeps a second name until every signed file is in place; a
# failure or a signal on the way puts the originals back (restore_and_clean).
for index in "${!images[@]}"; do
  backups[index]=${signed[index]%.signing.*}.signing.original-${signed[index]##*.signing.}
  ln -- "${images[index]}" "${backups[index]}"
  mv -f -- "${signed[index]}" "${images[index]}"
done
finished=yes
for index in "${!images[@]}"; do
  echo "signed ${images[index]} ($(stat -c %s -- "${images[index]}") bytes) as $subject"
done
