# SPDX-License-Identifier: MIT
# Sourced by the publisher's tests: an S3 store on loopback for one test run.
#   s3_store_start SCRATCH BUCKET   s3rver on a free port (S3_PORT) with the bucket made, behind the
#                                   verifying proxy (sigv4_proxy.py); sets ENDPOINT, REQUESTS (the
#                                   proxy's request log), ACCESS_KEY, SECRET_KEY; region eu-central-1
#   s3_proxy_start STATE [TOKEN]    one more verifying proxy (sets PROXY_PORT); with TOKEN, requests
#                                   must carry it as x-amz-security-token, signed
#   awsx ARGS...                    Debian's awscli through the verifying proxy
#   s3_store_stop                   stops what s3_store_start and s3_proxy_start started
# Needs free_loopback_port (scripts/lib/nginx.sh) and a fail function.

S3_PIDS=()
S3_REGION=eu-central-1

s3_store_check_tools() {
  local tool
  for tool in s3rver /usr/bin/aws; do
    command -v "$tool" > /dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
  done
  /usr/bin/python3 -c 'import botocore' 2> /dev/null || fail "python3-botocore is missing"
}

s3_wait_for_file() {
  local i
  for i in $(seq 1 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

s3_proxy_start() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p "$1"
  PROXY_SESSION_TOKEN=${2:-} /usr/bin/python3 "$here/sigv4_proxy.py" 0 "$S3_PORT" "$ACCESS_KEY" "$SECRET_KEY" \
    "$S3_REGION" "$1" 2> "$1/stderr" &
  S3_PIDS+=($!)
  s3_wait_for_file "$1/port" || fail "the verifying proxy did not start: $(cat "$1/stderr")"
  PROXY_PORT=$(cat "$1/port")
}

s3_store_start() {
  local scratch=$1 bucket=$2 i
  s3_store_check_tools
  # awsx reads no file of this machine and asks no metadata service.
  export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true
  export AWS_DEFAULT_REGION=$S3_REGION AWS_PAGER=
  unset AWS_PROFILE AWS_SESSION_TOKEN AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY
  ACCESS_KEY=AKIAKORVANETEST00001
  SECRET_KEY=$(head -c 30 /dev/urandom | base64 | tr -d '/+=')
  S3_PORT=$(free_loopback_port)
  mkdir -p "$scratch/s3"
  # s3rver with its objects replaced whole, as S3 replaces them (s3rver_atomic.js says why).
  node "$(dirname "${BASH_SOURCE[0]}")/s3rver_atomic.js" "$(dirname "$(readlink -f "$(command -v s3rver)")")/.." \
    "$scratch/s3" 127.0.0.1 "$S3_PORT" "$bucket" \
    > "$scratch/s3rver.log" 2>&1 &
  S3_PIDS+=($!)
  for i in $(seq 1 100); do
    (exec 3<> "/dev/tcp/127.0.0.1/$S3_PORT") 2> /dev/null && break
    sleep 0.1
  done
  (exec 3<> "/dev/tcp/127.0.0.1/$S3_PORT") 2> /dev/null || fail "s3rver did not start: $(cat "$scratch/s3rver.log")"
  s3_proxy_start "$scratch/proxy"
  ENDPOINT=http://127.0.0.1:$PROXY_PORT
  REQUESTS=$scratch/proxy/requests
}

awsx() {
  AWS_ACCESS_KEY_ID=$ACCESS_KEY AWS_SECRET_ACCESS_KEY=$SECRET_KEY /usr/bin/aws --endpoint-url "$ENDPOINT" "$@"
}

s3_store_stop() {
  local pid
  for pid in "${S3_PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${S3_PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  S3_PIDS=()
}
