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
mount --make-rprivate /
# The state folder may live under /tmp, which gets a private tmpfs below: reach it through /mnt.
mount --bind "$state" /mnt
state=/mnt

# Private copies of the system folders a deploy writes: tmpfs, seeded with what was there for
# the small configuration folders (so `nginx -t` and `caddy validate` still find their files).
seed_dirs=(/etc/systemd/system /etc/caddy /etc/nginx)
empty_dirs=(/var/lib /var/log /var/backups /opt /srv /var/www /home /usr/local/sbin /run/sudo)
# (/tmp also becomes a private tmpfs, last, once nothing more is read from the state folder.)
for d in "${seed_dirs[@]}"; do
  mkdir -p "$d"
  copy="$state/seed$(echo "$d" | tr / _)"
  mkdir -p "$copy"
  cp -a "$d/." "$copy/" 2>/dev/null || true
  mount -t tmpfs -o mode=0755 tmpfs "$d"
  cp -a "$copy/." "$d/"
done
for d in "${empty_dirs[@]}"; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
mkdir -p /var/lib/sudo /var/log/journal /run/sshd

# Fakes for the service managers a deploy drives, first on sudo's secure_path.
install -m 0755 "$here"/fakes/* /usr/local/sbin/

# Users: private copies of the account files with the test users appended, bind-mounted.
mkdir -p "$state/etc" "$state/sudoers.d" "$state/keys"
cp /etc/passwd /etc/group /etc/shadow "$state/etc/"
chmod 0640 "$state/etc/shadow"
cp -a /etc/sudoers.d/. "$state/sudoers.d/" 2>/dev/null || true
{
  echo "Defaults lecture=never"
  echo "Defaults !fqdn"
} > "$state/sudoers.d/zz-target-host"

uid=61000
while read -r name password mode; do
  [ -n "$name" ] || continue
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  hash="$(printf '%s' "$password" | openssl passwd -6 -stdin)"
  echo "$name:x:$uid:$uid::/home/$name:/bin/bash" >> "$state/etc/passwd"
  echo "$name:x:$uid:" >> "$state/etc/group"
  echo "$name:$hash:19000:0:99999:7:::" >> "$state/etc/shadow"
  case "$mode" in
    password) echo "$name ALL=(ALL:ALL) ALL" >> "$state/sudoers.d/zz-target-host"
              echo "Defaults:$name timestamp_timeout=0" >> "$state/sudoers.d/zz-target-host" ;;
    nopasswd) echo "$name ALL=(ALL:ALL) NOPASSWD: ALL" >> "$state/sudoers.d/zz-target-host" ;;
  esac
  echo "$name $uid" >> "$state/uids.txt"
  uid=$((uid + 1))
done < "$state/users.txt"
chmod 0440 "$state/sudoers.d/"*
chmod 0750 "$state/sudoers.d"
for f in passwd group shadow; do mount --bind "$state/etc/$f" "/etc/$f"; done
mount --bind "$state/sudoers.d" /etc/sudoers.d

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

cat > "$state/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $state/ssh_host_ed25519_key
PidFile none
AuthorizedKeysFile .ssh/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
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
