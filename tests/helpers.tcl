# helpers.tcl -- Procedures that several test files share. A test file
# sources it after loading kel:
#
#   source [file join [file dirname [info script]] helpers.tcl]

# {code result ?errorCode?} of script run in the caller's frame: the
# errorCode only when the script failed.
proc outcome {script} {
    set code [catch {uplevel 1 $script} result opts]
    if {$code == 1} {
        return [list $code $result [dict get $opts -errorcode]]
    }
    return [list $code $result]
}

# {message errorCode} when script (run in the caller's frame) fails, else
# {OK result}.
proc errorOf {script} {
    if {[catch {uplevel 1 $script} msg]} {
        return [list $msg $::errorCode]
    }
    return [list OK $msg]
}

# The address of value's Tcl_Obj, to tell whether two values are one object.
proc objPtr {value} {
    regexp {object pointer at (0x[0-9a-f]+)} [::tcl::unsupported::representation $value] -> ptr
    return $ptr
}

# A new object holding the same text, with no cached value (format %s would
# return the very object).
proc fresh {value} {
    return [string range "x$value" 1 end]
}

# Deletes every constraint, then every relvar.
proc clearAll {} {
    foreach c [::kel::relvar constraint names] {
        ::kel::relvar constraint delete $c
    }
    foreach r [::kel::relvar names] {
        ::kel::relvar unset $r
    }
}

# Closes this interpreter's store and deletes every constraint and relvar,
# so that each store test starts empty.
proc resetKel {} {
    catch {::kel::store close}
    foreach c [::kel::relvar constraint names] { ::kel::relvar constraint delete $c }
    foreach r [::kel::relvar names] { ::kel::relvar unset $r }
}
