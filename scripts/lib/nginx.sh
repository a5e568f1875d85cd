# SPDX-License-Identifier: MIT
# Sourced helpers: a private nginx serving one folder over HTTPS on a free loopback port.
#   nginx_start ROOT CERT KEY STATE_DIR [PORT]   sets NGINX_PORT (a free one unless PORT is given) and
#                                                NGINX_STATE; access log in STATE_DIR/access.log (the
#                                                combined format plus the connection's serial number);
#                                                NGINX_HTTP2=1 offers HTTP/2; NGINX_SERVER_EXTRA, when set,
#                                                goes into the server block (e.g. "limit_rate 2500k;")
#                                                and NGINX_HTTP_EXTRA into the http block
#   nginx_stop                            stops it again (also safe when it never started)
#   serve_over_test_tls ROOT STATE_DIR [PORT]   the test CA and a 127.0.0.1 certificate under
#                                STATE_DIR/pki (made once), then nginx_start; sets TEST_CA too

free_loopback_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

nginx_start() {
  local root=$1 cert=$2 key=$3 state=$4
  local listen_options=ssl
  [ "${NGINX_HTTP2:-0}" = 1 ] && listen_options="ssl http2"
  mkdir -p "$state/tmp"
  NGINX_STATE=$(cd "$state" && pwd)
  NGINX_PORT=${5:-$(free_loopback_port)}
  cat > "$NGINX_STATE/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $NGINX_STATE/nginx.pid;
error_log $NGINX_STATE/error.log warn;
events { worker_connections 64; }
http {
  types { application/json json; application/zip zip; application/java-archive jar; }
  default_type application/octet-stream;
  log_format traced '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent '
                    '"\$http_referer" "\$http_user_agent" \$connection';
  access_log $NGINX_STATE/access.log traced;
  client_body_temp_path $NGINX_STATE/tmp/body;
  proxy_temp_path $NGINX_STATE/tmp/proxy;
  fastcgi_temp_path $NGINX_STATE/tmp/fastcgi;
  uwsgi_temp_path $NGINX_STATE/tmp/uwsgi;
  scgi_temp_path $NGINX_STATE/tmp/scgi;
  sendfile on;
  keepalive_requests 10000;
  ${NGINX_HTTP_EXTRA:-}
  server {
    listen 127.0.0.1:$NGINX_PORT $listen_options;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    root $root;
    ${NGINX_SERVER_EXTRA:-}
  }
}
CONF
  nginx -c "$NGINX_STATE/nginx.conf" -p "$NGINX_STATE" -e "$NGINX_STATE/error.log"
  local i
  for i in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$NGINX_STATE/error.log" >&2
  return 1
}

nginx_stop() {
  [ -n "${NGINX_STATE:-}" ] && [ -f "$NGINX_STATE/nginx.pid" ] || return 0
  kill "$(cat "$NGINX_STATE/nginx.pid")" 2>/dev/null || true
  local i
  for i in $(seq 1 50); do
    [ -f "$NGINX_STATE/nginx.pid" ] || return 0
    sleep 0.1
  done
}

serve_over_test_tls() {
  local root=$1 state=$2 port=${3:-}
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  bash "$here/tests/support/make-test-pki.sh" "$state/pki" > /dev/null
  TEST_CA=$state/pki/ca.pem
  nginx_start "$root" "$state/pki/server.pem" "$state/pki/server.key" "$state/nginx" $port
}
