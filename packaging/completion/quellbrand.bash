# bash completion for quellbrand
_quellbrand() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
  }
  case "$prev" in
    --socket | --root)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --count)
      return
      ;;
  esac
  local command="" w
  for w in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case "$w" in
      status | lock | unlock | pin | update | watch | history) command="$w" ;;
    esac
  done
  case "$command" in
    status) COMPREPLY=($(compgen -W "--json --socket --root" -- "$cur")) ;;
    watch | history) COMPREPLY=($(compgen -W "--count --socket --root" -- "$cur")) ;;
    "") COMPREPLY=($(compgen -W "status lock unlock pin update watch history --socket --root --help --version" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -W "--socket --root" -- "$cur")) ;;
  esac
}
complete -F _quellbrand quellbrand
