# bash completion for facedebug and facedebugd.

_facedebug() {
  local cur prev word i sub="" subsub=""
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local global="--help --version --trace --trace-to --wait --json --instance --manager-instance --host-instance"

  # The subcommand words so far; option values are skipped.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --instance | --manager-instance | --host-instance | --user | --combined | --out | --count | \
        --quiet-ms | --trace-to | -o | --output)
        ((i++)); continue ;;
      -*) continue ;;
    esac
    if [[ -z $sub ]]; then
      sub=$word
    elif [[ ($sub == overrides || $sub == trace) && -z $subsub ]]; then
      subsub=$word
    fi
  done

  case $prev in
    --out) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --trace-to | -o | --output) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --instance | --manager-instance | --host-instance | --user | --combined | --count | --quiet-ms)
      COMPREPLY=(); return ;;
  esac

  local words
  case $sub in
    "") words="overrides listen drain info dump list trace help $global" ;;
    help) words="overrides listen drain info dump list trace" ;;
    trace)
      case $subsub in
        "") words="merge $global" ;;
        *)
          if [[ $cur != -* ]]; then COMPREPLY=($(compgen -f -X '!*.json' -- "$cur")); return; fi
          words="-o --output $global" ;;
      esac ;;
    overrides)
      case $subsub in
        "") words="get set clear $global" ;;
        get | set)
          if [[ $cur != -* ]]; then COMPREPLY=($(compgen -f -- "$cur")); return; fi
          words="--user --combined $global" ;;
        *) words="--user --combined $global" ;;
      esac ;;
    listen) words="--out --count --reconnect $global" ;;
    drain) words="--out --quiet-ms $global" ;;
    *) words=$global ;;
  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}

_facedebugd() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --state | --trace-to) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --spool) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --allow-uid | --instance) COMPREPLY=(); return ;;
  esac
  COMPREPLY=($(compgen -W "--help --version --state --spool --allow-uid --instance --syslog --foreground --trace --trace-to" -- "$cur"))
}

complete -F _facedebug facedebug
complete -F _facedebugd facedebugd
