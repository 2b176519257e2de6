#!/bin/sh
# A companion of the window class TFormHlav in a few lines of shell: it
# hears what the pelmora window posts to that class and says what a real
# companion would do with its COM port. It keeps listening across restarts
# of the window. Needs gdbus (Debian: libglib2.0-bin).
#
#   docs/example/companion.sh [class]     (TFormHlav unless given)
class=${1:-TFormHlav}

gdbus monitor --session --dest org.pelmora.window.TForm1 --object-path "/org/pelmora/window/$class" |
while read -r path member args; do
  [ "$member" = org.pelmora.WindowMessages.Message ] || continue
  # args: (uint32 33545, int64 3, int64 2147483554)
  set -- $(echo "$args" | tr -d '(),')
  message=$2 port=$4 code=$6
  [ "$message" = 33545 ] || continue
  case $code in
    2147483554) echo "COM$port: the window wants the port, letting it go" ;;
    2147483556) echo "COM$port: the window is done with the port, taking it back" ;;
    *) echo "COM$port: code $code ignored" ;;
  esac
done
