# bash completion for velto-probe: the commands, then each command's flags.
_velto_probe() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="run agentd install enroll uninstall update diag status version help"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    return
  fi

  local flags=""
  case ${words[1]} in
    install | enroll)
      case $prev in
        --name | --country | --city | --email | --org | --center | --ssh-port | \
          --extra-inbound | --sources | --primary)
          return ;; # a value of the operator's own
      esac
      flags="--name --country --city --email --org --center --ssh-port
             --extra-inbound --sources --primary --force-firewall"
      ;;
    uninstall | --uninstall)
      flags="--purge"
      ;;
    status)
      flags="--json"
      ;;
    update)
      case $prev in
        --file)
          compopt -o filenames 2>/dev/null
          COMPREPLY=($(compgen -f -X '!*.tar.gz' -- "$cur") $(compgen -d -- "$cur"))
          return ;;
        --version)
          return ;;
      esac
      flags="--version --file --force"
      ;;
  esac
  [[ -n $flags ]] && COMPREPLY=($(compgen -W "$flags" -- "$cur"))
}
complete -F _velto_probe velto-probe
