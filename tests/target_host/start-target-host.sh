#!/usr/bin/env bash
# Runs as root inside fresh network and mount namespaces (started by target_host.cc through
# `unshare --net --mount --fork`): turns them into a private target machine and execs sshd.
#   start-target-host.sh STATE_DIR PORT
# STATE_DIR holds users.txt ("name password sudo-mode" per line; sudo-mode none|password|nopasswd).
# Everything written here lives in STATE_DIR or on tmpfs mounts that vanish with the namespace.
set -euo pipefail
state="$1"
port="$2"
here="$(cd "$(dirname "$0")" && pwd)"

ip link set lo up
# Web servers on the target bind 80 and 443 as their own users (caddy), as packaged units allow
# with AmbientCapabilities; the sysctl belongs to this network namespace only.
sysctl -qw net.ipv4.ip_unprivileged_port_start=0
mount --make-rprivate /
# The state folder may live under /tmp, which gets a private tmpfs below: reach it through /mnt.
mount --bind "$state" /mnt
state=/mnt
layers="$state/layers"
mkdir -p "$layers"
mount -t tmpfs -o mode=0755 tmpfs "$layers"

# /etc: a private writable layer over the machine's own (useradd, sites, units, sudoers).
# Files the container runtime mounts into /etc (hosts, resolv.conf) are not part of the lower
# layer: their contents are copied up. Without overlayfs, /etc becomes a tmpfs copy.
mkdir -p "$layers/etc-upper" "$layers/etc-work" "$layers/etc-keep"
mapfile -t etc_mounts < <(findmnt -rn -o TARGET | grep '^/etc/' || true)
for m in "${etc_mounts[@]}"; do
  if [ -f "$m" ]; then
    mkdir -p "$layers/etc-keep$(dirname "$m")"
    cp -p "$m" "$layers/etc-keep$m"
  fi
done
if ! mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layers/etc-upper,workdir=$layers/etc-work" /etc 2>/dev/null; then
  mkdir -p "$layers/etc-copy"
  cp -a /etc/. "$layers/etc-copy/"
  mount --bind "$layers/etc-copy" /etc
fi
if [ -d "$layers/etc-keep/etc" ]; then cp -a "$layers/etc-keep/etc/." /etc/; fi

# Private copies of the other system folders a deploy or a service writes (empty tmpfs). /root is
# root's HOME under sudo: npm and caddy write their caches there.
empty_dirs=(/var/lib /var/log /var/backups /opt /srv /var/www /home /usr/local/sbin /root /run)
# (/tmp also becomes a private tmpfs, last, once nothing more is read from the state folder.)
for d in "${empty_dirs[@]}"; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
chmod 0700 /root
mkdir -p /var/lib/sudo /var/log/journal /run/sshd /run/sudo/ts /run/fake-systemd /var/log/fake-journal
mkdir -p -m 1777 /run/lock
chmod 0700 /run/sudo /run/sudo/ts /var/log/fake-journal
# What the packaged web servers expect to find (normally made by their packages and tmpfiles.d).
mkdir -p /var/lib/nginx /var/log/nginx /var/lib/caddy /var/log/caddy /var/www/html
if getent passwd caddy >/dev/null; then chown caddy:caddy /var/lib/caddy /var/log/caddy; fi
chown root:adm /var/log/nginx 2>/dev/null || true
# useradd keeps these up to date when they exist.
touch /var/log/lastlog /var/log/faillog /var/log/wtmp /var/log/btmp

# Stand-ins (fakes/) first on the PATH: on sudo's secure_path, on the SSH session PATH and, for
# login shells, through profile.d. Every call is recorded in /var/log/fake-<program>.log.
install -m 0755 "$here"/fakes/* /usr/local/sbin/
for f in systemctl journalctl docker df apt-get yum certbot; do
  install -m 0666 /dev/null "/var/log/fake-$f.log"
done
cat > /etc/profile.d/zz-target-host.sh <<'SH'
case ":$PATH:" in *:/usr/local/sbin:*) ;; *) PATH="/usr/local/sbin:$PATH" ;; esac
SH
mkdir -p /etc/fake-fail
# The target's disk reads 40 % full, whatever the disk of the machine running the tests holds; a test
# changes it with set_disk_use (and removes the file to see the real df).
echo 40 > /etc/fake-df-use

# Caddy with its own local CA (no ACME, nothing installed into the machine's trust store); its
# storage follows the caddy user's HOME (/var/lib/caddy). The packaged site stays below.
if [ -f /etc/caddy/Caddyfile ]; then
  packaged="$(cat /etc/caddy/Caddyfile)"
  printf '{\n\tlocal_certs\n\tskip_install_trust\n}\n\n%s\n' "$packaged" > /etc/caddy/Caddyfile
fi
# pip never reaches out: a project's `pip install -r requirements.txt` works from what is installed.
printf '[global]\nno-index = true\ndisable-pip-version-check = true\n' > /etc/pip.conf

# Users: appended to the private account files.
{
  echo "Defaults lecture=never"
  echo "Defaults !fqdn"
} > /etc/sudoers.d/zz-target-host

mkdir -p "$state/keys"
uid=61000
while read -r name password mode; do
  [ -n "$name" ] || continue
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  hash="$(printf '%s' "$password" | openssl passwd -6 -stdin)"
  echo "$name:x:$uid:$uid::/home/$name:/bin/bash" >> /etc/passwd
  echo "$name:x:$uid:" >> /etc/group
  echo "$name:$hash:19000:0:99999:7:::" >> /etc/shadow
  if [ -f /etc/gshadow ]; then echo "$name:!::" >> /etc/gshadow; fi
  case "$mode" in
    password) echo "$name ALL=(ALL:ALL) ALL" >> /etc/sudoers.d/zz-target-host
              echo "Defaults:$name timestamp_timeout=0" >> /etc/sudoers.d/zz-target-host ;;
    nopasswd) echo "$name ALL=(ALL:ALL) NOPASSWD: ALL" >> /etc/sudoers.d/zz-target-host ;;
  esac
  echo "$name $uid" >> "$state/uids.txt"
  uid=$((uid + 1))
done < "$state/users.txt"
chmod 0440 /etc/sudoers.d/zz-target-host

# Keys: the host key, a second host key (for changed-key cases) and the client keys.
ssh-keygen -q -t ed25519 -N '' -C target-host -f "$state/ssh_host_ed25519_key"
ssh-keygen -q -t ed25519 -N '' -C other-host -f "$state/other_host_ed25519_key"
ssh-keygen -q -t ed25519 -N '' -C client-ed25519 -f "$state/keys/id_ed25519"
ssh-keygen -q -t ecdsa -b 256 -N '' -C client-ecdsa -f "$state/keys/id_ecdsa"
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C client-rsa -f "$state/keys/id_rsa"
ssh-keygen -q -t ed25519 -N "$(cat "$state/key_passphrase")" -C client-encrypted -f "$state/keys/id_ed25519_encrypted"
ssh-keygen -q -t ed25519 -N '' -C not-authorized -f "$state/keys/id_unauthorized"

while read -r name uid; do
  mkdir -p "/home/$name/.ssh"
  cat "$state"/keys/id_ed25519.pub "$state"/keys/id_ecdsa.pub "$state"/keys/id_rsa.pub \
      "$state"/keys/id_ed25519_encrypted.pub > "/home/$name/.ssh/authorized_keys"
  chown -R "$uid:$uid" "/home/$name"
  chmod 0700 "/home/$name" "/home/$name/.ssh"
  chmod 0600 "/home/$name/.ssh/authorized_keys"
done < "$state/uids.txt"
# root logs in with the same client keys (no password), for jobs that run without sudo.
mkdir -p /root/.ssh
cat "$state"/keys/id_ed25519.pub "$state"/keys/id_ecdsa.pub "$state"/keys/id_rsa.pub \
    "$state"/keys/id_ed25519_encrypted.pub > /root/.ssh/authorized_keys
chmod 0700 /root/.ssh
chmod 0600 /root/.ssh/authorized_keys

cat > "$state/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
# A second address of the same machine: a host name the services bound to 127.0.0.1 do not answer on.
ListenAddress 127.0.0.2
HostKey $state/ssh_host_ed25519_key
PidFile none
AuthorizedKeysFile .ssh/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
UseDNS no
MaxStartups 100:30:200
MaxSessions 100
Subsystem sftp internal-sftp
SetEnv PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
LogLevel VERBOSE
CFG

mount -t tmpfs -o mode=1777 tmpfs /tmp
echo $$ > "$state/pid.tmp"
mv "$state/pid.tmp" "$state/pid"
exec /usr/sbin/sshd -D -e -f "$state/sshd_config"
