#!/usr/bin/perl
# Dumps one Encode mapping as text: "D <bytes> <units>" for every byte (and every
# lead/trail pair when asked) that decodes to exactly one character, and
# "E <unit> <bytes>" for every BMP unit that encodes. Hex throughout.
use strict;
use warnings;
use Encode qw(decode encode);

my ($name, $mode) = @ARGV;
die "usage: dump_perl.pl ENCODING sb|mb\n" unless defined $mode;
my $enc = Encode::find_encoding($name) or die "unknown encoding $name\n";
binmode STDOUT;

sub units { join '+', map { sprintf '%04X', ord } split //, $_[0] }

my @single_ok;
for my $b (1 .. 255) {
    my $in = chr($b);
    my $out = $enc->decode($in, Encode::FB_QUIET);
    if ($in eq '' && length($out) >= 1) {
        printf "D %02X %s\n", $b, units($out);
        $single_ok[$b] = 1;
    }
}
if ($mode eq 'mb') {
    for my $lead (0x80 .. 0xFF) {
        next if $single_ok[$lead];
        for my $trail (1 .. 255) {
            my $in = chr($lead) . chr($trail);
            my $out = $enc->decode($in, Encode::FB_QUIET);
            printf "D %02X%02X %s\n", $lead, $trail, units($out)
                if $in eq '' && length($out) == 1;
        }
    }
}
for my $u (1 .. 0xFFFF) {
    next if $u >= 0xD800 && $u <= 0xDFFF;
    my $in = chr($u);
    my $out = $enc->encode($in, Encode::FB_QUIET);
    printf "E %04X %s\n", $u, unpack('H*', $out) if $in eq '' && length($out) >= 1;
}
