# fish completion for pellor-tessel-feed

set -l commands keygen sign keyring
complete -c pellor-tessel-feed -f
complete -c pellor-tessel-feed -s h -l help -d 'show help and exit'
complete -c pellor-tessel-feed -n "not __fish_seen_subcommand_from $commands" -l version -d 'show version and exit'
complete -c pellor-tessel-feed -n "not __fish_seen_subcommand_from $commands" -a keygen -d 'generate a signing key'
complete -c pellor-tessel-feed -n "not __fish_seen_subcommand_from $commands" -a sign -d 'sign a payload into a feed'
complete -c pellor-tessel-feed -n "not __fish_seen_subcommand_from $commands" -a keyring -d 'add or revoke keyring keys'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from keygen sign revoke" -l key-id -x -d 'key id'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from keygen sign" -l private-key -r -F -d 'private key file'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from keygen" -l not-before -x -d 'first valid moment (UTC)'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from keygen" -l not-after -x -d 'end of validity (UTC)'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from sign" -l payload -r -F -d 'JSON payload'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from sign" -l out -r -F -d 'feed file to write'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from keyring; and not __fish_seen_subcommand_from add revoke" -a 'add revoke'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from add revoke" -l keyring -r -F -d 'keyring file'
complete -c pellor-tessel-feed -n "__fish_seen_subcommand_from add" -l record -r -F -d 'key record file or -'
