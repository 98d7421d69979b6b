# bash completion for pellor-tessel (also ambrel) and pellor-tessel-feed

_pellor_tessel_options() {
    case "$1" in
        "") echo "--help --version --state-dir --keyring" ;;
        check|scan)
            echo "--help --max-file-bytes --chunk-bytes --cross-filesystems --quarantine --report" \
                 "--json --exclude --exclude-from --threads --no-progress --list-skipped --files-from --null" \
                 "--quiet --archives --archive-max-bytes" ;;
        watch|protect)
            echo "--help --backend --debounce-seconds --poll-seconds --reconcile-seconds --full-reconcile" \
                 "--duration-seconds --event-queue-size --heartbeat-seconds --max-file-bytes" \
                 "--chunk-bytes --cross-filesystems --quarantine --report --health-file --event-log" \
                 "--event-log-max-bytes --event-log-backups --quiet --json-lines --json --exclude" \
                 "--exclude-from --threads --no-progress --list-skipped --archives --archive-max-bytes" ;;
        update) echo "--help --url --file --timeout --json" ;;
        status|rules|inventory|runtime-identity|"quarantine list") echo "--help --json" ;;
        replacement-readiness) echo "--help --platform --json" ;;
        quarantine) echo "--help" ;;
        "quarantine restore") echo "--help --destination --json" ;;
        "quarantine delete") echo "--help --json" ;;
    esac
}

# The ids of the entries quarantine list shows, for the state directory given ($2) if any.
_pellor_tessel_entry_ids() {
    local -a global=()
    [[ -n $2 ]] && global=(--state-dir "$2")
    local id rest
    "$1" "${global[@]}" quarantine list 2>/dev/null | while read -r id rest; do
        [[ $id =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]] && echo "$id"
    done
}

_pellor_tessel() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local command="" state_dir="" i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case "$word" in
            --state-dir) state_dir=${COMP_WORDS[i+1]}; ((i++)) ;;
            --state-dir=*) state_dir=${word#--state-dir=} ;;
            --state-dir|--keyring|--report|--exclude|--exclude-from|--files-from|--threads|--max-file-bytes|\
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
        --keyring|--report|--exclude-from|--files-from|--file|--destination|--health-file|--event-log)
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
        COMPREPLY=($(compgen -W "check scan watch protect update status rules inventory runtime-identity
                                 replacement-readiness quarantine" -- "$cur"))
    elif [[ $command == quarantine ]]; then
        COMPREPLY=($(compgen -W "list restore delete" -- "$cur"))
    elif [[ $command == "quarantine restore" || $command == "quarantine delete" ]]; then
        COMPREPLY=($(compgen -W "$(_pellor_tessel_entry_ids "${COMP_WORDS[0]}" "$state_dir")" -- "$cur"))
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
        --private-key|--payload|--out|--keyring|--record|--file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --severity) COMPREPLY=($(compgen -W "info low medium high critical" -- "$cur")); return ;;
        --key-id|--not-before|--not-after|--literal|--id|--name|--description|--source|--sequence) return ;;
    esac
    local options
    case "$command" in
        "") options="--help --version" ;;
        keygen) options="--help --key-id --private-key --not-before --not-after" ;;
        sign) options="--help --payload --private-key --key-id --out" ;;
        rule) options="--help --file --literal --id --name --severity --description --source" ;;
        payload-template) options="--help --sequence" ;;
        keyring) options="--help" ;;
        "keyring add") options="--help --keyring --record" ;;
        "keyring revoke") options="--help --keyring --key-id" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "keygen sign rule payload-template keyring" -- "$cur"))
    elif [[ $command == keyring ]]; then
        COMPREPLY=($(compgen -W "add revoke" -- "$cur"))
    fi
}

complete -o bashdefault -o default -F _pellor_tessel pellor-tessel ambrel
complete -o bashdefault -o default -F _pellor_tessel_feed pellor-tessel-feed
