#!/usr/bin/env bash
# Lays out a runtime folder with `counter` as a CGI program and runs Apache 2.4 (Debian's apache2)
# on it in the foreground with a configuration of its own (Ctrl-C stops it): the counterpart of
# scripts/serve.sh. The database counter.ostra is created beside the program by the first
# request; htdocs/default.htm is the home page a new database links to.
# Usage: scripts/serve-apache.sh COUNTER_BINARY RUNTIME_DIR [PORT]   (PORT defaults to 8080)
#
# Started as root, Apache answers as www-data, which then owns cgi-bin/ (the database is made
# there); the runtime folder must lie where www-data can reach it.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
binary=$(realpath "$1")
runtime=$(mkdir -p "$2" && realpath "$2")
port=${3:-8080}
modules=/usr/lib/apache2/modules

mkdir -p "$runtime/cgi-bin" "$runtime/htdocs" "$runtime/logs"
# A copy, not a link: the program finds its database beside its own path.
install -m 0755 "$binary" "$runtime/cgi-bin/counter"
# The home page a new database links to, until its owner gives another address.
[[ -f "$runtime/htdocs/default.htm" ]] || install -m 0644 "$here/default.htm" "$runtime/htdocs/default.htm"

user_lines=""
if [[ $(id -u) -eq 0 ]]; then
  user_lines=$'User www-data\nGroup www-data'
  # The server's user makes the database beside the program: the folder is its own, and closed
  # to everyone else.
  chown www-data:www-data "$runtime" "$runtime/cgi-bin"
  chmod 0711 "$runtime"
  chmod 0700 "$runtime/cgi-bin"
  if ! runuser -u www-data -- test -w "$runtime/cgi-bin"; then
    echo "www-data cannot reach $runtime/cgi-bin: choose a runtime folder below folders it may enter" >&2
    exit 1
  fi
fi

cat >"$runtime/apache2.conf" <<CONF
# Written by scripts/serve-apache.sh; Apache started with -f this file -DFOREGROUND.
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule cgid_module $modules/mod_cgid.so
LoadModule dir_module $modules/mod_dir.so
LoadModule mime_module $modules/mod_mime.so
$user_lines
ServerName 127.0.0.1
Listen 127.0.0.1:$port
DefaultRuntimeDir "$runtime/logs"
PidFile "$runtime/logs/apache2.pid"
ScriptSock "$runtime/logs/cgid.sock"
ErrorLog "$runtime/logs/error.log"
LogLevel warn
TypesConfig /dev/null
AddType text/html .htm .html
DirectoryIndex default.htm index.html

# Nothing of the machine is served but the two folders below.
<Directory />
  Options None
  AllowOverride None
  Require all denied
</Directory>

# The first virtual host of an address answers every name that no other one names: it refuses
# them all. A page of another name made to resolve to this machine (DNS rebinding) would
# otherwise be the program's own origin and read its proof.
<VirtualHost 127.0.0.1:$port>
  ServerName refused.invalid
  <Location />
    Require all denied
  </Location>
</VirtualHost>

<VirtualHost 127.0.0.1:$port>
  ServerName 127.0.0.1
  ServerAlias localhost
  DocumentRoot "$runtime/htdocs"
  <Directory "$runtime/htdocs">
    Require all granted
  </Directory>
  # mod_cgid runs every file of the folder as a program: none of them, the database and its
  # key least of all, is ever handed out as a file.
  ScriptAlias /cgi-bin/ "$runtime/cgi-bin/"
  <Directory "$runtime/cgi-bin">
    Require all granted
  </Directory>
</VirtualHost>
CONF

apache2 -t -f "$runtime/apache2.conf" >/dev/null 2>&1 || apache2 -t -f "$runtime/apache2.conf"
echo "Kestrow Web Access: http://127.0.0.1:$port/cgi-bin/counter?page=admin"
exec apache2 -f "$runtime/apache2.conf" -DFOREGROUND
