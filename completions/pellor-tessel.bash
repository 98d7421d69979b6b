# bash completion for pellor-tessel (also ambrel) and pellor-tessel-feed

_pellor_tessel_options() {
    case "$1" in
        "") echo "--help --version --state-dir --keyring" ;;
        check|scan)
            echo "--help --max-file-bytes --chunk-bytes --cross-filesystems --quarantine --report" \
                 "--json --exclude --exclude-from --threads --no-progress" ;;
        watch|protect)
            echo "--help --backend --debounce-seconds --poll-seconds --reconcile-seconds --full-reconcile" \
                 "--duration-seconds --event-queue-size --heartbeat-seconds --max-file-bytes" \
                 "--chunk-bytes --cross-filesystems --quarantine --report --health-file --event-log" \
                 "--event-log-max-bytes --event-log-backups --quiet --json-lines --json --exclude" \
                 "--exclude-from --threads --no-progress" ;;
        update) echo "--help --url --file --timeout --json" ;;
        status|inventory|runtime-identity|"quarantine list") echo "--help --json" ;;
        replacement-readiness) echo "--help --platform --json" ;;
        quarantine) echo "--help" ;;
        "quarantine restore") echo "--help --destination --json" ;;
    esac
}

_pellor_tessel() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local command="" i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case "$word" in
            --state-dir|--keyring|--report|--exclude|--exclude-from|--threads|--max-file-bytes|\
            --chunk-bytes|--backend|--*-seconds|--event-*|--health-file|--url|--file|--timeout|\
            --platform|--destination)
                ((i++)) ;;
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=$word
                elif [[ $command == quarantine ]]; then
                    command="quarantine $word"
                fi ;;
        esac
    done
    case "$prev" in
        --state-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --keyring|--report|--exclude-from|--file|--destination|--health-file|--event-log)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --backend) COMPREPLY=($(compgen -W "auto native polling" -- "$cur")); return ;;
        --platform) COMPREPLY=($(compgen -W "windows linux macos" -- "$cur")); return ;;
        --exclude|--threads|--max-file-bytes|--chunk-bytes|--*-seconds|--event-queue-size|\
        --event-log-max-bytes|--event-log-backups|--url|--timeout)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_pellor_tessel_options "$command")" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "check scan watch protect update status inventory runtime-identity
                                 replacement-readiness quarantine" -- "$cur"))
    elif [[ $command == quarantine ]]; then
        COMPREPLY=($(compgen -W "list restore" -- "$cur"))
    elif [[ $command == check || $command == scan || $command == watch || $command == protect ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_pellor_tessel_feed() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local command="" i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case "$word" in
            -*) [[ $word == --help || $word == --version || $word == *=* ]] || ((i++)) ;;
            *)
                if [[ -z $command ]]; then
                    command=$word
                elif [[ $command == keyring ]]; then
                    command="keyring $word"
                fi ;;
        esac
    done
    case "$prev" in
        --private-key|--payload|--out|--keyring|--record) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --key-id|--not-before|--not-after) return ;;
    esac
    local options
    case "$command" in
        "") options="--help --version" ;;
        keygen) options="--help --key-id --private-key --not-before --not-after" ;;
        sign) options="--help --payload --private-key --key-id --out" ;;
        keyring) options="--help" ;;
        "keyring add") options="--help --keyring --record" ;;
        "keyring revoke") options="--help --keyring --key-id" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "keygen sign keyring" -- "$cur"))
    elif [[ $command == keyring ]]; then
        COMPREPLY=($(compgen -W "add revoke" -- "$cur"))
    fi
}

complete -o bashdefault -o default -F _pellor_tessel pellor-tessel ambrel
complete -o bashdefault -o default -F _pellor_tessel_feed pellor-tessel-feed
