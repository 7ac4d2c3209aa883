# bash completion for qx318-mqtt: its options, file names after the options
# that take a file, the broker's URL schemes and the kinds of direction
# control.
# tests/packages/check_gateway_completion.py holds the list against --help.

_qx318_mqtt_options="--config --check --broker --port --baud --echo --rs485 --rts-delay-before --rts-delay-after --address --name --prefix --measure-every --image-every --commands --simulate --queue --client-id -h --help --version"

_qx318_mqtt() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD - 1]}"
  case "$prev" in
    --config)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
    --port)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
    --broker)
      mapfile -t COMPREPLY < <(compgen -W "mqtt:// mqtts://" -- "$cur")
      compopt -o nospace 2>/dev/null
      return ;;
    --baud)
      mapfile -t COMPREPLY < <(compgen -W "9600 19200 38400 57600 115200 230400 460800 921600" -- "$cur")
      return ;;
    --rs485)
      mapfile -t COMPREPLY < <(compgen -W "kernel software" -- "$cur")
      return ;;
    --rts-delay-before | --rts-delay-after | --address | --name | --prefix | --measure-every | --image-every | --queue | --client-id)
      return ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$_qx318_mqtt_options" -- "$cur")
}

complete -F _qx318_mqtt qx318-mqtt
