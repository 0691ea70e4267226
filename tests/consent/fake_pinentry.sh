#!/bin/sh
# A pinentry stand-in for tests. Speaks the Assuan protocol on its standard input and output,
# appends every request it is told to the file "told" beside it, and takes the answer of each
# dialog (CONFIRM, GETPIN) as one line read from the file "answer" beside it (a FIFO the test
# writes when it has seen the dialog):
#   ok | notok | cancel     the buttons: accept, refuse, cancel or close the window
#   vanish                  the program ends without answering
#   error                   an error that is none of the user's answers
#   pin:TEXT                the PIN typed (GETPIN)
# Left unanswered, it waits until it is killed.
dir=$(dirname "$0")
echo $$ >"$dir/pid"
echo "OK Pleased to meet you"
while IFS= read -r line; do
    printf '%s\n' "$line" >>"$dir/told"
    case "$line" in
        CONFIRM* | GETPIN*)
            IFS= read -r answer <"$dir/answer"
            case "$answer" in
                ok) echo "OK" ;;
                notok) echo "ERR 83886194 Not confirmed <Pinentry>" ;;
                cancel) echo "ERR 83886179 Operation cancelled <Pinentry>" ;;
                vanish) exit 0 ;;
                error) echo "ERR 83918950 Inappropriate ioctl for device <Pinentry>" ;;
                pin:*) printf 'D %s\nOK\n' "${answer#pin:}" ;;
            esac
            ;;
        BYE*)
            echo "OK closing connection"
            exit 0
            ;;
        *) echo "OK" ;;
    esac
done
