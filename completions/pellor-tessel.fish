# fish completion for pellor-tessel and ambrel

set -l commands check scan watch protect update status rules inventory runtime-identity replacement-readiness quarantine

function __pellor_tessel_using -a name
    set -l words (commandline -opc)
    contains -- $name $words[2..-1]
end

# The ids of the entries quarantine list shows, for the state directory given on the line.
function __pellor_tessel_entry_ids
    set -l words (commandline -opc)
    set -l global
    for i in (seq 2 (count $words))
        switch $words[$i]
            case --state-dir
                set global --state-dir $words[(math $i + 1)]
            case '--state-dir=*'
                set global --state-dir (string replace -- --state-dir= '' $words[$i])
        end
    end
    command $words[1] $global quarantine list 2>/dev/null | string match -r '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'
end

for prog in pellor-tessel ambrel
    complete -c $prog -f
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'show help and exit'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -l version -d 'show version and exit'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -l state-dir -r -F -d 'override the local state directory'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -l keyring -r -F -d 'trusted Ed25519 public-key ring'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a check -d 'scan paths with built-in and verified feed rules'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a scan -d 'alias for check'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a watch -d 'foreground post-change protection'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a protect -d 'alias for watch'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a update -d 'verify and install a signed rule feed'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a status -d 'show scanner, feed, and quarantine status'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a rules -d 'list the built-in and the verified feed rules'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a inventory -d 'collect read-only platform inventory'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a runtime-identity -d 'report the executable hosting the engine'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a replacement-readiness -d 'report the replacement gates'
    complete -c $prog -n "not __fish_seen_subcommand_from $commands" -a quarantine -d 'list, restore or delete recovery entries'

    set -l scanning "__fish_seen_subcommand_from check scan watch protect"
    complete -c $prog -n $scanning -F -d 'path'
    complete -c $prog -n $scanning -l max-file-bytes -x -d 'skip files larger than this many bytes'
    complete -c $prog -n $scanning -l chunk-bytes -x -d 'read files in chunks of this many bytes'
    complete -c $prog -n $scanning -l cross-filesystems -d 'cross filesystem/device boundaries'
    complete -c $prog -n $scanning -l quarantine -d 'opt in to quarantining matched files'
    complete -c $prog -n $scanning -l report -r -F -d 'write the JSON report to this path'
    complete -c $prog -n $scanning -l exclude -x -d 'skip paths matching this glob'
    complete -c $prog -n $scanning -l exclude-from -r -F -d 'read exclusion patterns from a file'
    complete -c $prog -n $scanning -l threads -x -d 'inspect files on this many threads'
    complete -c $prog -n $scanning -l no-progress -d 'do not show the progress line'
    complete -c $prog -n $scanning -l list-skipped -d 'name every path not inspected, with the reason'
    complete -c $prog -n $scanning -l archives -d 'also match the members of zip, tar and compressed files'
    complete -c $prog -n $scanning -l archive-max-bytes -x -d 'stop reading an archive after this many uncompressed bytes'
    complete -c $prog -n "__fish_seen_subcommand_from check scan" -l json -d 'write structured JSON to stdout'
    complete -c $prog -n "__fish_seen_subcommand_from check scan" -l files-from -r -F -d 'also scan the paths listed in a file'
    complete -c $prog -n "__fish_seen_subcommand_from check scan" -l null -d 'list paths are separated by NUL bytes'
    complete -c $prog -n "__fish_seen_subcommand_from check scan" -l quiet -d 'print only MATCH and INCOMPLETE lines and errors'

    set -l watching "__fish_seen_subcommand_from watch protect"
    complete -c $prog -n $watching -l backend -x -a 'auto native polling' -d 'observer backend'
    complete -c $prog -n $watching -l debounce-seconds -x -d 'quiet period'
    complete -c $prog -n $watching -l poll-seconds -x -d 'polling interval'
    complete -c $prog -n $watching -l reconcile-seconds -x -d 'full rescan interval'
    complete -c $prog -n $watching -l full-reconcile -d 'read every file at every reconciliation'
    complete -c $prog -n $watching -l duration-seconds -x -d 'stop after this duration'
    complete -c $prog -n $watching -l event-queue-size -x -d 'raw event queue capacity'
    complete -c $prog -n $watching -l heartbeat-seconds -x -d 'heartbeat interval'
    complete -c $prog -n $watching -l health-file -r -F -d 'health file below the state directory'
    complete -c $prog -n $watching -l event-log -r -F -d 'NDJSON event log below the state directory'
    complete -c $prog -n $watching -l event-log-max-bytes -x -d 'rotate the event log at this size'
    complete -c $prog -n $watching -l event-log-backups -x -d 'rotated event logs to keep'
    complete -c $prog -n $watching -l quiet -d 'suppress routine console output'
    complete -c $prog -n $watching -l json-lines -l json -d 'emit JSON lines'

    complete -c $prog -n "__fish_seen_subcommand_from update" -l url -x -d 'credential-free HTTPS feed URL'
    complete -c $prog -n "__fish_seen_subcommand_from update" -l file -r -F -d 'local regular feed file'
    complete -c $prog -n "__fish_seen_subcommand_from update" -l timeout -x -d 'HTTPS timeout in seconds'
    complete -c $prog -n "__fish_seen_subcommand_from update status rules inventory runtime-identity replacement-readiness" -l json -d 'write structured JSON to stdout'
    complete -c $prog -n "__fish_seen_subcommand_from replacement-readiness" -l platform -x -a 'windows linux macos' -d 'platform programme'

    set -l quarantining "__fish_seen_subcommand_from quarantine"
    complete -c $prog -n "$quarantining; and not __fish_seen_subcommand_from list restore delete" -a list -d 'list recovery entries'
    complete -c $prog -n "$quarantining; and not __fish_seen_subcommand_from list restore delete" -a restore -d 'restore one entry without overwriting'
    complete -c $prog -n "$quarantining; and not __fish_seen_subcommand_from list restore delete" -a delete -d 'delete entries for good'
    complete -c $prog -n "$quarantining; and __fish_seen_subcommand_from list restore delete" -l json -d 'write structured JSON to stdout'
    complete -c $prog -n "$quarantining; and __fish_seen_subcommand_from restore" -l destination -r -F -d 'create the restored file here'
    complete -c $prog -n "$quarantining; and __fish_seen_subcommand_from restore delete" -a '(__pellor_tessel_entry_ids)' -d 'entry id'
    complete -c $prog -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'show help and exit'
end
